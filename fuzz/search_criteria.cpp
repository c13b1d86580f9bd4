// Arbitrary bytes as the search criteria of a listing request: the XML is read into the criteria record, the
// record becomes the filter and sort order of the listing statement, and its log text is made. Nothing may
// crash, no text of the client may reach the statement's text (values are bound), and the sort column is
// always one of the known result columns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lmCriteriaStatementCheck.h"
#include "lmSearchFields.h"
#include "qnXMLUnicode.h"

namespace {

bool KnownColumn(const std::string& Column) {
  for (unsigned char C : Column)
    if (!((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' || C == '.' || C == '"')) return false;
  return !Column.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TXMLUnicode Xml;
  if (!Xml.LoadFromString(std::string_view(reinterpret_cast<const char*>(Data), Size)) || !Xml.SetRoot())
    return 0;
  TSearchFields Fields;
  ReadSearchFields(Xml, Fields);
  (void)SearchFieldsText(Fields);

  bool Unknown = false;
  const std::string Column = SortColumn(Fields.SortField, &Unknown);
  if (!KnownColumn(Column) || (Unknown && Column != SortColumn(""))) __builtin_trap();

  fuzzcheck::CheckCriteriaStatement(
      Fields, {&Fields.sName, &Fields.sSource, &Fields.sRecallID, &Fields.sQuickFind, &Fields.Project,
               &Fields.EventTracks, &Fields.sFocusGUID});
  return 0;
}
