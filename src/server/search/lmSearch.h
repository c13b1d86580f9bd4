// Searching and listing the catalogue: the listing commands ("searchclips",
// "getsubclips", "getclipbyguid", "getclipbyrec", "getflipbook", "getsourcelist", "getprojectlist",
// "getcliplist") with the entry points the REST interface calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lmCommandModule.h"
#include "lmDBConnection.h"
#include "lmSearchFields.h"
#include "qnThreadSafety.h"

class TDorvelClient;
class TVidarcServer;
class TXMLPacket;
class TXMLUnicode;

// The listing's page view: Columns of every clip the criteria match, carried by its live primary subclip, in
// the listing's order, Skip rows skipped and at most Limit returned. Group actions resolve row ranges through
// it, so that a range always names the rows the listing shows.
TSqlStatement SearchPageStatement(const TSearchFields& Fields, const std::vector<std::string>& Columns,
                                  int64_t Skip, int64_t Limit);

class TSearchIndex;
class TMetricsText;

// Where "searchclips" spent its time, summed over every search since the module was made: for measurements
// of searches under a writing load. Phases a search did not go through count nothing for it.
enum TSearchPhase {
  spWait,     // waiting for the search index to hold the commits counted when the request came
  spDBLock,   // waiting for the server's DBLock (searches the index cannot answer)
  spConnect,  // taking an attachment from the pool
  spIndex,    // the index choosing the page
  spPage,     // reading the page's rows from the catalogue (index answers)
  spQueries,  // the catalogue's own queries
  spCount
};
struct TSearchPhaseTimes {
  uint64_t Searches = 0;
  uint64_t Indexed = 0;  // of them, answered by the index
  std::array<double, spCount> Ms{};
};

// The listing commands.
//
// Thread safety: handlers run on the requesting connection's processing thread; several connections may
// search at once. "searchclips" (when the search index cannot answer it), "getclipbyrec" and "getcliplist"
// hold the server's DBLock shared for their queries; the other listings, and searches the index answers, read
// without it. The search index is thread-safe on its own; nothing else changes
// after construction.
class TSearchCommands : public ICommandModule {
 public:
  explicit TSearchCommands(TVidarcServer& Server);
  ~TSearchCommands() override;
  // Starts the search index, which reads the catalogue, so only once the server has started. Reads the
  // machine setting SearchIndexRows (section Quillon\lmVidarc): the most live subclips the index copies
  // (default 4,000,000; 0 turns it off). The index keeps its copy between runs in the data folder.
  void Start() override;
  void Stop() override;

  // The in-memory copy that answers common searches (off when the setting says 0; idle before Start).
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

  // What has been measured so far.
  TSearchPhaseTimes PhaseTimes() const;

 private:
  // The search index's state and the catalogue's clip and subclip counts, for /metrics.
  void WriteMetrics(TMetricsText& Out);
  void AddPhase(TSearchPhase Phase, std::chrono::steady_clock::time_point Since);

  TVidarcServer& FServer;
  std::unique_ptr<TSearchIndex> FIndex;
  // Without the index the subclip count is a pass over the catalogue; scrapes reuse it for a minute.
  TMutex FCountLock;
  int64_t FCountedSubclips GUARDED_BY(FCountLock) = -1;
  std::chrono::steady_clock::time_point FCountedAt GUARDED_BY(FCountLock);
  // Microseconds per phase, and the counts: added to by every search without a lock.
  std::array<std::atomic<uint64_t>, spCount> FPhaseMicros{};
  std::atomic<uint64_t> FSearches{0}, FIndexedSearches{0};
};
