// Searching and listing the catalogue: the search criteria browsers send, the SQL filter and sort built from
// them, the clip record every clip-bearing reply carries, and the listing commands ("searchclips",
// "getsubclips", "getclipbyguid", "getclipbyrec", "getflipbook", "getsourcelist", "getprojectlist",
// "getcliplist") with the entry points the REST interface calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lmCommandModule.h"
#include "lmDBConnection.h"
#include "qnDateTime.h"

class TDorvelClient;
class TVidarcServer;
class TXMLPacket;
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

// The listing's page view: Columns of every clip the criteria match, carried by its live primary subclip, in
// the listing's order, Skip rows skipped and at most Limit returned. Group actions resolve row ranges through
// it, so that a range always names the rows the listing shows.
TSqlStatement SearchPageStatement(const TSearchFields& Fields, const std::vector<std::string>& Columns,
                                  int64_t Skip, int64_t Limit);

// Writes one "clip" element for the current row of Q: the clip record of a CLIPS row joined with one SUBCLIPS
// row, its codec, source and project. Q must carry the columns of ClipRecordColumns(). SearchSubCount >= 0 is
// written as "searchsclipcount", otherwise SCLIPCOUNT - 1 (not below 0) is. The "eventtracks" element is
// written when Q has a TRACKLIST column that is not empty. The element is left open (cursor on it) so that
// callers can add "hasproxy"; close it with Xml.CloseElement().
void WriteClipRecord(TXMLUnicode& Xml, const TQuery& Q, int64_t SearchSubCount);
// The select list of the clip record (CLIPS joined with SUBCLIPS, CODECS, SOURCES, PROJECTS), each column
// under a name of its own.
const std::string& ClipRecordColumns();
// The select-list term giving the comma-separated event-track GUIDs of the subclip SUBCLIPS.GUID.
const std::string& TrackListColumn();

class TSearchIndex;

// The listing commands.
//
// Thread safety: handlers run on the requesting connection's processing thread; several connections may
// search at once. "searchclips", "getclipbyrec" and "getcliplist" hold the server's DBLock for their queries;
// the other listings read without it. The search index is thread-safe on its own; nothing else changes
// after construction.
class TSearchCommands : public ICommandModule {
 public:
  // Reads the machine setting SearchIndexRows (section Quillon\lmVidarc): the most live subclips the search
  // index copies (default 4,000,000; 0 turns it off).
  explicit TSearchCommands(TVidarcServer& Server);
  ~TSearchCommands() override;
  void Start() override;
  void Stop() override;

  // The in-memory copy that answers common searches (off when the setting says 0).
  TSearchIndex* SearchIndex() const { return FIndex.get(); }

  // The REST entry points: each runs the command without a client and merges the reply's root into Reply's
  // root. All return true.
  bool OnSearchClips(TXMLUnicode& Reply, const TSearchFields& Fields);
  bool OnGetSubClips(TXMLUnicode& Reply, int64_t CID);
  bool OnGetProjectList(TXMLUnicode& Reply);
  bool OnGetClipByGUID(TXMLUnicode& Reply, const std::string& GUID);
  bool OnGetClipByRecallID(TXMLUnicode& Reply, const std::string& RecallID, const std::string& Project);

  // The command bodies; Client is null for REST callers. Sent replies go to Client; returned ones are set in
  // Reply.
  void SearchClips(TDorvelClient* Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetSubClips(TDorvelClient* Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetClipByGUID(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetClipByRec(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetFlipBook(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetSourceList(std::unique_ptr<TXMLPacket>& Reply);
  void GetProjectList(std::unique_ptr<TXMLPacket>& Reply);
  void GetClipList(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);

 private:
  TVidarcServer& FServer;
  std::unique_ptr<TSearchIndex> FIndex;
};
