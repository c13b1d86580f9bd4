// The search criteria browsers send: their record, their XML form and log text, and the SQL filter and sort
// built from them. Shared by the listing commands, the search index and the group actions.
#pragma once

#include <cstdint>
#include <string>

#include "lmDBConnection.h"
#include "qnDateTime.h"

class TXMLUnicode;

// Which column a quick-find text is matched against (0, 1, 2 on the wire).
enum TQuickFindField { qffBoth, qffName, qffRecallID };

// Search criteria. Texts are UTF-8; a zero number or an unset valid flag means "no bound".
struct TSearchFields {
  std::string sName;
  std::string sSource;
  std::string sRecallID;
  std::string sQuickFind;
  std::string sFocusGUID;
  int64_t sIDMin = 0, sIDMax = 0;
  float sDurMin = 0, sDurMax = 0;
  int32_t sAudioChMin = 0, sAudioChMax = 0;
  bool NoAudio = false;
  bool NoExpire = false;
  TDateTime DateMin, DateMax;
  std::string sDateMin, sDateMax;
  TDateTime ExpMin, ExpMax;
  bool DateMinValid = false, DateMaxValid = false, DurMinValid = false, DurMaxValid = false;
  bool ExpMinValid = false, ExpMaxValid = false;
  std::string Project;
  int32_t StartIndex = 0;
  int32_t MaxResults = 0;
  std::string SortField;
  bool SortDirAsc = true;
  TBoolFlag SearchBool = bfAnd;
  bool ExactMatch = false;
  TQuickFindField QuickFindField = qffBoth;
  std::string EventTracks;
};

// Reads the criteria held by the element under Xml's cursor (its attributes and children), starting from an
// empty record; unreadable values take their defaults. The cursor is left where it was.
void ReadSearchFields(TXMLUnicode& Xml, TSearchFields& Fields);
// Writes the criteria a REST search passes on, as attributes and children of the element under the cursor.
void WriteSearchFields(TXMLUnicode& Xml, const TSearchFields& Fields);
// The criteria as log text: " QuickFind:..", " Name:..", " RecID:..", " Project:.." when set, then always
// " StartIndex:<n> Max:<n>".
std::string SearchFieldsText(const TSearchFields& Fields);

// The bound values of the range criteria, as the statements carry them ("" when the bound is not set): the
// search index asks the engine what they become, so that it compares exactly as the statements do.
struct TSearchBounds {
  std::string DurMin, DurMax;    // against SUBCLIPS.DURSECS (FLOAT), exclusive
  std::string DateMin, DateMax;  // against SUBCLIPS.SADDED, exclusive
  std::string ExpMin, ExpMax;    // against SUBCLIPS.EXPIRES, exclusive; unused with NoExpire
};
TSearchBounds SearchBounds(const TSearchFields& Fields);

// Adds the conditions of Fields to Builder. Prefix names the subclip table (always "SUBCLIPS"); the statement
// must also have CLIPS and a left join of SOURCES in scope. Values are bound, never written into the text.
void ApplySearchFields(TQueryBuilder& Builder, const std::string& Prefix, const TSearchFields& Fields);
// The sort column for Field: a known result column of the clip listings (case-insensitive, optionally
// qualified with CLIPS. or SUBCLIPS.), in the form the ORDER BY clause needs; "SUBCLIPS.NAME" for an empty or
// unknown one. Unknown is true when Field was not empty and not known.
std::string SortColumn(const std::string& Field, bool* Unknown = nullptr);
// Sets the ORDER BY clause of Builder: the sort column, " DESC" when descending, then SUBCLIPS.NAME (unless
// the sort column is the name) and SUBCLIPS.ID as tie breakers. An unknown sort field is logged and sorts by
// name.
void ApplySortOrder(TQueryBuilder& Builder, const TSearchFields& Fields);
// SortColumn of Fields' sort field, with a log line when the client's field is not a known result column.
std::string CheckedSortColumn(const TSearchFields& Fields);
