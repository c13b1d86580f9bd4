// The check both criteria fuzz targets make of the listing statement that criteria produce: every value is
// a bound parameter, so no text of the client reaches the statement's text.
#pragma once

#include <initializer_list>
#include <string>

#include "lmDBConnection.h"
#include "lmSearchFields.h"

namespace fuzzcheck {

// A text that, spliced into the statement, would end a literal or the statement. The statements quote
// identifiers but hold no literal and no ';' of their own, so finding such a text in one means it was
// spliced.
inline bool Dangerous(const std::string& Text) { return Text.find_first_of("';") != std::string::npos; }

inline size_t Markers(const std::string& Sql) {
  size_t Count = 0;
  bool Quoted = false;
  for (char C : Sql) {
    if (C == '\'') Quoted = !Quoted;
    if (C == '?' && !Quoted) ++Count;
  }
  return Count;
}

// Builds the listing statement as the search commands do and stops the process when a marker has no value
// or one of Texts was spliced into it.
inline void CheckCriteriaStatement(const TSearchFields& Fields,
                                   std::initializer_list<const std::string*> Texts) {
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
  for (const std::string* Text : Texts)
    if (Dangerous(*Text) && Statement.Text.find(*Text) != std::string::npos) __builtin_trap();
}

}  // namespace fuzzcheck
