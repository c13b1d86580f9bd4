/*
 * Turns the criteria a browser sends into a TSearchFields record, writes part of it back as XML or
 * as log text, and turns it into SQL through a TQueryBuilder. ReadSearchFields fills the record.
 * ApplySearchFields adds its WHERE conditions and ApplySortOrder its ORDER BY. SearchBounds gives
 * the range bounds as texts. ApplySearchFields uses those texts for dates, and for durations it
 * computes the same values, so the search index can compare exactly as the statements do. Sort
 * fields are looked up in a table of known result columns built once, on first use.
 */
#include "lmSearchFields.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "qnLogFile.h"
#include "qnTools.h"
#include "qnXMLUnicode.h"

namespace {

// The result columns of the clip listings by which a client may sort, and the term that sorts by each.
const std::vector<std::pair<std::string, std::string>>& SortColumns() {
  // Built on the first call; C++ makes that initialisation happen once even when several searches
  // arrive together. Each subclip column is entered twice, bare and as "SUBCLIPS.<name>", both
  // mapping to the same term. The name column's term is written quoted.
  static const std::vector<std::pair<std::string, std::string>> Columns = [] {
    std::vector<std::pair<std::string, std::string>> List;
    for (const char* C :
         {"NAME",     "ID",      "CLIPID",    "GUID",  "CLIPGUID",    "INPOINT",      "OUTPOINT",
          "LOOPIN",   "LOOPOUT", "LOOPCOUNT", "LOOP",  "HOLDLAST",    "SADDED",       "CHANGED",
          "SDELETED", "DURSECS", "EXPIRES",   "RECID", "MULTIPTLOOP", "FIRSTFRAMETC", "VOLUME"}) {
      const std::string Name = C;
      List.emplace_back(Name, Name == "NAME" ? "SUBCLIPS.\"NAME\"" : "SUBCLIPS." + Name);
      // List.back() is the bare entry just added, so the qualified form gets exactly the same
      // term.
      List.emplace_back("SUBCLIPS." + Name, List.back().second);
    }
    for (const char* C : {"ID",        "GUID",       "SOURCEID",  "ORGFILENAME",   "FILENAME", "FILESIZE",
                          "DURATION",  "WIDTH",      "HEIGHT",    "FRAMERATE",     "FRAMEDIV", "BITDEPTH",
                          "FIELDMODE", "AUDIOCH",    "CODECID",   "ADDED",         "FILEEXT",  "DELETED",
                          "PREMUL",    "SCLIPCOUNT", "PROJECTID", "METAFILECOUNT", "METATC",   "METATRCK",
                          "HASH",      "THUMBFRAME"}) {
      const std::string Name = C;
      // Names both tables have sort by the subclip's column (listed above); the qualified form reaches the
      // clip's.
      if (std::none_of(List.begin(), List.end(), [&](const auto& E) { return E.first == Name; }))
        List.emplace_back(Name, "CLIPS." + Name);
      List.emplace_back("CLIPS." + Name, "CLIPS." + Name);
    }
    // Aliases whose term is a column of a joined table, or SEARCHSUBCOUNT as it stands.
    List.emplace_back("CODEC", "CODECS.UID");
    List.emplace_back("FOLDER", "SOURCES.FOLDER");
    List.emplace_back("PROJECT", "PROJECTS.PROJECT");
    List.emplace_back("SEARCHSUBCOUNT", "SEARCHSUBCOUNT");
    return List;
  }();
  return Columns;
}

// Must equal the term the table gives NAME, since ApplySortOrder compares sort terms with it as
// text.
constexpr const char* NameColumn = "SUBCLIPS.\"NAME\"";

}  // namespace

void ReadSearchFields(TXMLUnicode& Xml, TSearchFields& Fields) {
  // Resetting first means any element or attribute the packet lacks keeps the record's default.
  Fields = TSearchFields();
  Fields.MaxResults = Xml.GetAttrib("maxres").AsInteger(0);
  Fields.StartIndex = Xml.GetAttrib("startindex").AsInteger(0);
  Fields.sName = Xml.TextByName("name").AsWideString();
  Fields.sRecallID = Xml.TextByName("rid").AsWideString();
  Fields.sSource = Xml.TextByName("source").AsWideString();
  Fields.sIDMin = Xml.TextByName("idmin").AsInt64(0);
  Fields.sIDMax = Xml.TextByName("idmax").AsInt64(0);
  Fields.sDurMin = static_cast<float>(Xml.TextByName("durmin").AsFloat(0));
  Fields.sDurMax = static_cast<float>(Xml.TextByName("durmax").AsFloat(0));
  // The flags follow only whether the element exists, even when its value is 0. ApplySearchFields
  // and SearchBounds filter durations on sDurMin/sDurMax > 0; the flags only decide what
  // WriteSearchFields writes back.
  Fields.DurMinValid = Xml.ElementExists("durmin");
  Fields.DurMaxValid = Xml.ElementExists("durmax");
  Fields.sAudioChMin = Xml.TextByName("achmin").AsInteger(0);
  Fields.sAudioChMax = Xml.TextByName("achmax").AsInteger(0);
  Fields.Project = Xml.TextByName("project").AsWideString();
  Fields.EventTracks = Xml.TextByName("eventtrack").AsWideString();
  Fields.NoAudio = Xml.ElementExists("noaudio");
  Fields.NoExpire = Xml.ElementExists("noexpire");
  // An absent element leaves the value and its flag as reset. Only the added-date bounds keep
  // their text, since WriteSearchFields writes only those.
  auto ReadDate = [&](const char* Name, TDateTime& Value, bool& Valid, std::string* Text) {
    if (!Xml.ElementExists(Name)) return;
    Valid = true;
    Value = Xml.TextByName(Name).AsDateTime();
    if (Text) *Text = Xml.TextByName(Name).AsWideString();
  };
  ReadDate("datmin", Fields.DateMin, Fields.DateMinValid, &Fields.sDateMin);
  ReadDate("datmax", Fields.DateMax, Fields.DateMaxValid, &Fields.sDateMax);
  ReadDate("expmin", Fields.ExpMin, Fields.ExpMinValid, nullptr);
  ReadDate("expmax", Fields.ExpMax, Fields.ExpMaxValid, nullptr);
  if (Xml.ElementExists("quickfind")) {
    Fields.sQuickFind = Xml.TextByName("quickfind").AsWideString();
    // Browsers put "qff" on the criteria element; it is also accepted on the quick-find element itself.
    int Qff = Xml.GetAttrib("qff").AsInteger(0);
    // The bookmark puts the cursor back on the criteria element, so qfexact and the later
    // attributes are still read from it.
    Xml.PushBookMark();
    if (Xml.MoveTo("quickfind") && Xml.AttribExists("qff")) Qff = Xml.GetAttrib("qff").AsInteger(0);
    Xml.PopBookMark();
    // 1 selects the name, 2 the recall ID, and 0 or any other number both.
    Fields.QuickFindField = Qff == 1 ? qffName : (Qff == 2 ? qffRecallID : qffBoth);
  }
  Fields.ExactMatch = Xml.GetAttrib("qfexact").AsBool(false);
  if (Xml.ElementExists("focusguid")) Fields.sFocusGUID = Xml.TextByName("focusguid").AsWideString();
  Fields.SortField = Xml.GetAttrib("sortfield").AsWideString();
  if (Fields.SortField.empty()) Fields.SortField = "NAME";
  Fields.SortDirAsc = Xml.GetAttrib("sortdirasc").AsBool(true);
  // Always AND, so ApplySearchFields takes its bound-subquery branch for the project of any record
  // read here.
  Fields.SearchBool = bfAnd;
}

// The ID, audio-channel, expiry, event-track, quick-find mode and sort criteria are not written.
// The five texts are written even when empty; durations and dates are written only when their
// flags are set.
void WriteSearchFields(TXMLUnicode& Xml, const TSearchFields& Fields) {
  Xml.AddAttrib("startindex", Fields.StartIndex);
  Xml.AddAttrib("maxres", Fields.MaxResults);
  Xml.WriteElement("name", Fields.sName);
  Xml.WriteElement("rid", Fields.sRecallID);
  Xml.WriteElement("source", Fields.sSource);
  Xml.WriteElement("quickfind", Fields.sQuickFind);
  Xml.WriteElement("project", Fields.Project);
  if (Fields.DurMinValid) Xml.WriteElement("durmin", static_cast<double>(Fields.sDurMin));
  if (Fields.DurMaxValid) Xml.WriteElement("durmax", static_cast<double>(Fields.sDurMax));
  if (Fields.DateMinValid) Xml.WriteElement("datmin", Fields.sDateMin);
  if (Fields.DateMaxValid) Xml.WriteElement("datmax", Fields.sDateMax);
}

// For example, name "abc" with StartIndex 20 and MaxResults 50 gives " Name:abc StartIndex:20
// Max:50".
std::string SearchFieldsText(const TSearchFields& Fields) {
  std::string Text;
  if (!Fields.sQuickFind.empty()) Text += " QuickFind:" + Fields.sQuickFind;
  if (!Fields.sName.empty()) Text += " Name:" + Fields.sName;
  if (!Fields.sRecallID.empty()) Text += " RecID:" + Fields.sRecallID;
  if (!Fields.Project.empty()) Text += " Project:" + Fields.Project;
  return Text + " StartIndex:" + std::to_string(Fields.StartIndex) +
         " Max:" + std::to_string(Fields.MaxResults);
}

TSearchBounds SearchBounds(const TSearchFields& F) {
  // A second either side of a date, and a hundredth of a second either side of a duration, so that the
  // bounds the user typed are included.
  constexpr int64_t Day = 24 * 3600 * 1000;
  // Seconds are the finest unit kept, so the millisecond shifts below move the bound by whole
  // seconds.
  const auto Stamp = [](const TDateTime& T) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", T); };
  TSearchBounds B;
  // A minimum of 2.5 becomes about 2.49; the comparison is exclusive, so a 2.5-second subclip
  // still matches. Duration bounds follow the > 0 test, not DurMinValid.
  if (F.sDurMin > 0) B.DurMin = TQueryBuilder::FloatText(F.sDurMin - 0.01f);
  if (F.sDurMax > 0) B.DurMax = TQueryBuilder::FloatText(F.sDurMax + 0.01f);
  if (F.DateMinValid) B.DateMin = Stamp(F.DateMin.AddMilliSeconds(-1000));
  // Day is 86,400,000 ms, so a maximum date D becomes D plus 86,399 seconds. That is the last
  // second of that day when D is at midnight.
  if (F.DateMaxValid) B.DateMax = Stamp(F.DateMax.AddMilliSeconds(Day - 1000));
  if (F.ExpMinValid) B.ExpMin = Stamp(F.ExpMin.AddMilliSeconds(-1000));
  if (F.ExpMaxValid) B.ExpMax = Stamp(F.ExpMax.AddMilliSeconds(Day - 1000));
  return B;
}

void ApplySearchFields(TQueryBuilder& B, const std::string& Prefix, const TSearchFields& F) {
  const std::string P = Prefix + ".";
  const std::string Name = P + "\"NAME\"";
  const std::string RecID = P + "RECID";
  if (!F.sName.empty()) B.AddContains(Name, F.sName, F.SearchBool);
  if (!F.sQuickFind.empty()) {
    if (F.ExactMatch) {
      switch (F.QuickFindField) {
        case qffBoth:
          // Exact quick find on both columns: a parenthesised group in which the text must equal
          // either the name or the recall ID.
          B.AddWhere("(", "", qfNoAndOrClause);
          B.AddWhere(Name, F.sQuickFind, qfOr);
          B.AddWhere(RecID, F.sQuickFind, qfNoAndOrClause);
          B.AddWhere(")", "");
          break;
        case qffName:
          B.AddWhere(Name, F.sQuickFind);
          break;
        case qffRecallID:
          B.AddWhere(RecID, F.sQuickFind);
          break;
      }
    } else {
      switch (F.QuickFindField) {
        case qffBoth:
          // The same group for the contains match. Its first and last terms are added as bfIgnore
          // and the second as bfOr, so inside the parentheses the two columns are alternatives.
          B.AddContains("(", "", bfAnd);
          B.AddContains(Name, F.sQuickFind, bfIgnore);
          B.AddContains(RecID, F.sQuickFind, bfOr);
          B.AddContains(")", "", bfIgnore);
          break;
        case qffName:
          B.AddContains(Name, F.sQuickFind, bfAnd);
          break;
        case qffRecallID:
          B.AddContains(RecID, F.sQuickFind, bfAnd);
          break;
      }
    }
  }
  if (!F.sRecallID.empty()) B.AddContains(RecID, F.sRecallID, F.SearchBool);
  if (!F.sSource.empty()) B.AddContains("SOURCES.FOLDER", F.sSource, F.SearchBool);
  // Inclusive ID bounds through exclusive comparisons: idmin 10 becomes CLIPS.ID > 9, and idmax 20
  // becomes CLIPS.ID < 21.
  if (F.sIDMin > 0) B.AddWhere("CLIPS.ID", F.sIDMin - 1, qfGreaterThan);
  if (F.sIDMax > 0) B.AddWhere("CLIPS.ID", F.sIDMax + 1, qfSmallerThan);
  const TSearchBounds Bounds = SearchBounds(F);
  // Durations go as numbers (Bounds holds the same text), dates as the texts of Bounds.
  if (F.sDurMin > 0) B.AddWhere(P + "DURSECS", F.sDurMin - 0.01f, qfGreaterThan);
  if (F.sDurMax > 0) B.AddWhere(P + "DURSECS", F.sDurMax + 0.01f, qfSmallerThan);
  if (!Bounds.DateMin.empty()) B.AddWhere(P + "SADDED", Bounds.DateMin, qfGreaterThan);
  if (!Bounds.DateMax.empty()) B.AddWhere(P + "SADDED", Bounds.DateMax, qfSmallerThan);
  // NoExpire replaces any expiry range with a test for subclips that have no expiry.
  if (F.NoExpire) {
    B.AddWhere(P + "EXPIRES", "", qfIsNull);
  } else {
    if (!Bounds.ExpMin.empty()) B.AddWhere(P + "EXPIRES", Bounds.ExpMin, qfGreaterThan);
    if (!Bounds.ExpMax.empty()) B.AddWhere(P + "EXPIRES", Bounds.ExpMax, qfSmallerThan);
  }
  // NoAudio replaces any channel range with a comparison against 0 channels.
  if (F.NoAudio) {
    B.AddWhere("CLIPS.AUDIOCH", 0);
  } else {
    if (F.sAudioChMin > 0) B.AddWhere("CLIPS.AUDIOCH", F.sAudioChMin - 1, qfGreaterThan);
    if (F.sAudioChMax > 0)
      B.AddWhere("CLIPS.AUDIOCH", static_cast<int64_t>(F.sAudioChMax) + 1, qfSmallerThan);
  }
  if (!F.Project.empty()) {
    // Under AND the project must equal the name exactly, through a subquery on PROJECTS. Otherwise
    // the subquery's project text is matched with AddContains under the record's boolean.
    if (F.SearchBool == bfAnd) {
      // The project name is bound: the condition is closed by a term of its own right after the value.
      B.AddWhere("CLIPS.PROJECTID=(SELECT ID FROM PROJECTS WHERE PROJECT", F.Project, qfNoAndOrClause);
      B.AddWhere(")", "");
    } else {
      B.AddContains("(SELECT PROJECT FROM PROJECTS WHERE PROJECTS.ID=CLIPS.PROJECTID)", F.Project,
                    F.SearchBool);
    }
  }
  if (!F.EventTracks.empty()) {
    // Joins the subclip's track rows and keeps those carrying the one track GUID given, with its
    // braces removed.
    B.InnerJoin("CLIPTRACKS", P + "GUID", "CLIPTRACKS.SCLIPGUID");
    B.AddWhere("CLIPTRACKS.TRACKGUID", StripGUIDBraces(F.EventTracks));
  }
}

std::string SortColumn(const std::string& Field, bool* Unknown) {
  if (Unknown) *Unknown = false;
  // UpperAscii makes the lookup case-insensitive. The scan is linear and the first matching entry
  // wins.
  const std::string Key = UpperAscii(Field);
  // An empty field falls back to the name without marking Unknown; only a non-empty unknown field
  // is logged.
  if (Key.empty()) return NameColumn;
  for (const auto& [Name, Term] : SortColumns())
    if (Name == Key) return Term;
  if (Unknown) *Unknown = true;
  return NameColumn;
}

std::string CheckedSortColumn(const TSearchFields& F) {
  bool Unknown = false;
  std::string Column = SortColumn(F.SortField, &Unknown);
  if (Unknown) LogMsg("Unknown sort field \"" + F.SortField + "\" ignored; sorting by NAME");
  return Column;
}

// For example, "duration" descending gives CLIPS.DURATION DESC,SUBCLIPS."NAME",SUBCLIPS.ID. The
// tie breakers always stay ascending. SUBCLIPS.ID comes last so that rows with equal keys keep one
// order from page to page.
void ApplySortOrder(TQueryBuilder& B, const TSearchFields& F) {
  const std::string Column = CheckedSortColumn(F);
  std::string Order = Column;
  if (!F.SortDirAsc) Order += " DESC";
  if (Column != NameColumn) Order += std::string(",") + NameColumn;
  B.SetOrderBy(Order + ",SUBCLIPS.ID");
}

// --- The clip record
