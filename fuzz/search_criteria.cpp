// Arbitrary bytes as the search criteria of a listing request: the XML is read into the criteria record, the
// record becomes the filter and sort order of the listing statement, and its log text is made. Nothing may
// crash, no text of the client may reach the statement's text (values are bound), and the sort column is
// always one of the known result columns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lmDBConnection.h"
#include "lmSearchFields.h"
#include "qnXMLUnicode.h"

namespace {

// A text that, spliced into the statement, would end a literal or the statement. The statements quote
// identifiers but hold no literal and no ';' of their own, so finding such a text in one means it was spliced.
bool Dangerous(const std::string& Text) { return Text.find_first_of("';") != std::string::npos; }

size_t Markers(const std::string& Sql) {
  size_t Count = 0;
  bool Quoted = false;
  for (char C : Sql) {
    if (C == '\'') Quoted = !Quoted;
    if (C == '?' && !Quoted) ++Count;
  }
  return Count;
}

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

  TQueryBuilder B;
  B.SetSQLMode(sqlmFirebird);
  B.AddField("CLIPS.ID", "SEARCHCLIPID");
  B.AddFrom("CLIPS");
  B.InnerJoin("SUBCLIPS", "SUBCLIPS.CLIPID", "CLIPS.ID");
  B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
  B.AddWhere("CLIPS.DELETED", 0);
  ApplySearchFields(B, "SUBCLIPS", Fields);
  ApplySortOrder(B, Fields);
  const TSqlStatement Statement = B.SelectStatement();
  if (Markers(Statement.Text) != Statement.Params.size()) __builtin_trap();
  for (const std::string* Text : {&Fields.sName, &Fields.sSource, &Fields.sRecallID, &Fields.sQuickFind,
                                  &Fields.Project, &Fields.EventTracks, &Fields.sFocusGUID})
    if (Dangerous(*Text) && Statement.Text.find(*Text) != std::string::npos) __builtin_trap();
  return 0;
}
