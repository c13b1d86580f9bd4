// A copy in memory of the live subclips and the columns searches sort and filter by, which answers searches in
// every sort order the clients offer, with most criteria, without a pass over the catalogue for every request.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lmSearchFields.h"
#include "qnThreadSafety.h"

// The copy is taken by a thread of its own, which reads the live subclips in the order of the name index, and
// is brought up to date in place from a queue that triggers fill with the IDs of changed clips: a changed
// clip's rows are read again, its old rows are dropped and its primary subclip is put back into the name
// order (its position found by the catalogue's own collation) and into every sort order kept so far. The
// orders by other columns are made when a search first asks for them: numbers and time stamps are compared
// here as the engine compares them, texts by their ranks in the engine's own order. A copy answers only
// while no write has been committed in this process since it was brought up to date
// (TFbTransaction::WriteCommits; the server is the only process that opens its catalogue), and only criteria
// whose meaning it reproduces to the letter: texts of printable ASCII and Latin-1 letters matched against
// names and recall IDs of the same kind, ranges of numbers and time stamps (their bounds converted by the
// engine), and projects, sources and event tracks that the engine itself resolves to IDs. Any other search
// goes to the catalogue's own queries. Names and recall IDs are indexed by their runs of three folded
// characters (TGramIndex), so that a text criterion is matched in full only in the rows that can hold it;
// the indexes are made with every copy of everything and again, off the searches' way, once many rows have
// come in through changes.
//
// The implementation is split by concern: lmSearchIndexLoad.cpp (the loading thread, copies and changes),
// lmSearchIndexOrders.cpp (listing orders, keys and ranks), lmSearchIndexMatch.cpp (criteria and the search
// over a copy), lmSearchIndexPage.cpp (select, focus and the page), lmSearchIndex.cpp (the rest); the thread
// contract below holds for all of them.
//
// The copy goes off when the catalogue holds more live subclips than it may copy, or has no name index to
// give the order; it looks again now and then (SetRetryInterval) and comes back on once the cause is gone.
//
// Thread safety: every member may be called from any thread. FLock guards FWanted, FEnabled, FUnavailable,
// FStop, FMaxRows, FFile and FThread. FCopyLock guards the copy: searches hold it shared while they read it,
// the loading thread holds it alone while it changes it (which takes moments: the rows of the changed clips
// and one pass over each order; new text indexes are made under it shared and only swapped in alone). Sort
// orders made by a search are published under the copy's own FOrdersLock.
class TSearchIndex {
 public:
  struct TPageRow {
    int64_t SubclipID = 0;       // the clip's primary subclip
    int64_t SearchSubCount = 0;  // its other subclips that match the criteria
  };
  struct TAnswer {
    int64_t Total = 0;       // clips that match
    int32_t StartIndex = 0;  // the page's first row, moved by select or focus
    int64_t Walked = 0;      // the rows counted while looking for the selected or focused clip
    std::vector<TPageRow> Rows;
  };

  // Nothing is copied, and no thread runs, before Start.
  TSearchIndex();
  ~TSearchIndex();
  TSearchIndex(const TSearchIndex&) = delete;
  TSearchIndex& operator=(const TSearchIndex&) = delete;

  // Answers a "searchclips" request: Fields as read from it, Select its flag, Limit the page size in force.
  // Fields.StartIndex moves as select and focus decide. False, with Fields unchanged, when the copy is older
  // than Arrival or the request is beyond it. Fields.MaxResults must be positive when select or focus apply.
  // Conn, the request's connection, resolves what only the engine can (bounds, project and source names,
  // event tracks, the rank of texts); without it the copy opens one when it needs one.
  //
  // Arrival is TFbTransaction::WriteCommits when the request came: a copy that holds every commit counted
  // by then answers, even when later commits are still on their way into it (the queries, too, read the
  // catalogue at more than one moment). Without it the copy must hold every commit counted so far.
  bool Search(TSearchFields& Fields, bool Select, int32_t Limit, uint64_t Arrival, TAnswer& Answer,
              TConnection* Conn = nullptr) const;
  bool Search(TSearchFields& Fields, bool Select, int32_t Limit, TAnswer& Answer) const {
    return Search(Fields, Select, Limit, TFbTransaction::WriteCommits(), Answer);
  }

  // False when the index is off, or the current copy can neither answer Fields and Select nor order their
  // matches (see SearchOrdered); a true answer is worth waiting for (WaitCurrent) when the copy is out of
  // date.
  bool CanAnswer(const TSearchFields& Fields, bool Select) const;

  // The second way to answer, for criteria the copy cannot evaluate itself: the catalogue's queries find the
  // matching clips (Matches: clip ID and its matching subclips other than the primary one, read after
  // Generation() gave Generation), the copy orders and pages them. MatchesAgain(SubclipID) tells whether
  // the criteria hold for that subclip itself (select's probe). False, with Fields unchanged, when the copy
  // is not the one of Generation or cannot order the request.
  bool CanOrder(const TSearchFields& Fields, bool Select) const;
  uint64_t Generation() const;
  bool SearchOrdered(TSearchFields& Fields, bool Select, int32_t Limit, uint64_t Generation,
                     const std::vector<std::pair<int64_t, int64_t>>& Matches,
                     const std::function<bool(int64_t)>& MatchesAgain, TAnswer& Answer,
                     TConnection* Conn = nullptr) const;

  // Starts the loading thread, which takes the first copy at once; the catalogue must be open. A copy is
  // never taken of more than MaxRows subclips; 0 turns the copy off (the change queue is still emptied, so
  // that it never grows). Only the first call counts, and none after Shutdown.
  //
  // With a File, Shutdown writes the copy there, and the next start takes it from there instead of reading
  // the whole catalogue, then applies the changes queued since. A file that is damaged, of another version,
  // or older than a change that has left the queue since is logged and passed over for a copy of everything.
  void Start(size_t MaxRows, const std::string& File = {});
  // Whether the loading thread was started (and not yet ended by Shutdown).
  bool Started() const;
  // Asks for a new copy when there is none or the catalogue has changed since it was taken; returns at once.
  void Refresh();
  // Refresh, then waits up to TimeoutMs for a copy that holds every commit counted up to Arrival (by default
  // every commit counted so far); true when there is one.
  bool WaitCurrent(int TimeoutMs, uint64_t Arrival);
  bool WaitCurrent(int TimeoutMs) { return WaitCurrent(TimeoutMs, TFbTransaction::WriteCommits()); }
  // Turns the copy on (the default when MaxRows > 0) or off; off drops the current copy.
  void SetEnabled(bool Value);
  // How long the copy, once off because the catalogue outgrew MaxRows or lacks the name index, waits before
  // it looks again whether the cause is gone (default five minutes). Too many rows are counted again only
  // when clips changed meanwhile; the name index is looked up in the system tables.
  void SetRetryInterval(std::chrono::milliseconds Value) { FRetryMs = Value.count(); }
  // Copies of at least this many clips (default 200,000) are scanned for criteria by every processor at once:
  // lower only for tests of that.
  void SetParallelScanClips(uint32_t Value) { FParallelScanClips = Value; }
  // While not answering, the copy is kept up to date but every search runs the queries: for comparing the
  // two and for measurements.
  void SetAnswering(bool Value) { FAnswering = Value; }
  // What operators see of the copy: off (not wanted, or turned off until a retry), loading, or ready with
  // Rows live subclips of Clips clips.
  enum TState { isOff, isLoading, isReady };
  struct TStatus {
    TState State = isOff;
    int64_t Rows = 0;
    int64_t Clips = 0;
  };
  TStatus Status() const;
  // Copies of everything taken, and batches of changes applied to a copy, so far.
  uint64_t FullLoads() const { return FFullLoads; }
  // Copies taken from the file given to Start (at most one per start).
  uint64_t FileLoads() const { return FFileLoads; }
  uint64_t Deltas() const { return FDeltas; }
  // Orders by SortField made from scratch for the current copy (either direction), rather than kept up to
  // date through changes.
  uint64_t OrdersMade(const std::string& SortField) const;
  // Where the loading thread's rounds that brought a copy up to date spent their time, summed: reading the
  // change queue, reading the changed clips and finding their places (searches go on), changing the copy
  // (searches wait), emptying the queue. Clips counts the changed clips taken in.
  struct TRoundTimes {
    uint64_t Rounds = 0;
    uint64_t Clips = 0;
    double ReadQueueMs = 0, ReadClipsMs = 0, ApplyMs = 0, DeleteMs = 0;
  };
  TRoundTimes RoundTimes() const;
  // Listings of at most this share of the copy's clips (1/Value; default 1/32) are put in order by themselves
  // rather than found along the whole order: 1 for tests of that.
  void SetFewListedShare(uint32_t Value) { FFewListedShare = std::max<uint32_t>(Value, 1); }
  // Rows added to a copy since its text indexes were made that make them be made again (or an eighth of the
  // rows indexed, when more): lower only for tests of that.
  void SetGramTailRows(uint32_t Value) { FGramTailRows = Value; }
  // Searches whose text criteria were matched only in the rows the gram indexes named, and the indexes made
  // again for a copy brought up to date.
  uint64_t GramAnswers() const { return FGramAnswers; }
  uint64_t GramBuilds() const { return FGramBuilds; }
  // Searches answered through SearchOrdered so far.
  uint64_t OrderedAnswers() const { return FOrderedAnswers; }
  // Ends the loading thread (a load in progress is abandoned) and writes a current copy to the file given to
  // Start; called before the catalogue closes.
  void Shutdown();

  struct TSnapshot;
  struct TSnapshotRow;

 private:
  void Run();
  // The copy in File when it can be read and holds together; null, with a log line, otherwise. Loader
  // thread only, before its first round.
  std::unique_ptr<TSnapshot> ReadFile(int64_t& Mark);
  // Writes the current copy to File, after the loading thread ended.
  void WriteFile();
  // A copy of everything; null when the catalogue cannot give one or the index is shutting down.
  std::unique_ptr<TSnapshot> Load(TConnection& Conn);
  // Drops the copy and answers nothing until a retry finds the cause gone (ForSize: too many rows, else no
  // name index). Loader thread only.
  void TurnOff(bool ForSize, const std::string& Why);
  // True when the copy, off, may come back on: the retry is due and the cause is gone. Loader thread only.
  bool MayComeBack(TConnection& Conn, bool Changed);
  // Brings the copy up to date with the clips Changed (ascending), read again, as of Generation. False when
  // it cannot (the copy would outgrow its limit, or a clip came with an ID below the highest one copied):
  // the caller then takes everything again. Loader thread only.
  bool Delta(TConnection& Conn, const std::vector<int64_t>& Changed, uint64_t Generation);
  // Makes the copy's text indexes again when rows added since they were made grew many (or none are there).
  // Loader thread only.
  void RefreshGrams();
  // Select, focus and the page over the clips whose SubCount is not negative; Total of them. MatchesAgain
  // applies the criteria to a clip's primary subclip; empty when every clip matches.
  bool Page(const TSnapshot& S, TSearchFields& F, bool Select, int32_t Limit,
            const std::vector<int32_t>& SubCount, int64_t Total,
            const std::function<bool(uint32_t Clip)>& MatchesAgain, TConnection& Conn,
            TAnswer& Answer) const REQUIRES_SHARED(FCopyLock);

  mutable TMutex FLock;
  // Written once by Start under FLock, before the loader thread runs; read freely afterwards.
  size_t FMaxRows = 0;
  std::string FFile;
  std::condition_variable FWake;  // FWanted, FStop or a new generation of the copy
  mutable TSharedMutex FCopyLock;
  std::unique_ptr<TSnapshot> FCopy GUARDED_BY(FCopyLock);
  // TFbTransaction::WriteCommits before the changes the copy holds were read (0: no copy); moved on by the
  // loader when later commits changed nothing the copy holds. Written under FCopyLock, read anywhere.
  std::atomic<uint64_t> FGeneration{0};
  bool FWanted GUARDED_BY(FLock) = false;
  bool FEnabled GUARDED_BY(FLock) = false;
  bool FStop GUARDED_BY(FLock) = false;
  std::atomic<bool> FAnswering{true};
  std::atomic<uint32_t> FParallelScanClips{200000};
  std::atomic<uint32_t> FGramTailRows{65536};
  std::atomic<uint32_t> FFewListedShare{32};
  mutable std::atomic<uint64_t> FGramAnswers{0};
  std::atomic<uint64_t> FGramBuilds{0};
  std::atomic<bool> FAnswerable{false};  // FEnabled and not FUnavailable, for searches to read without FLock
  std::atomic<uint64_t> FFullLoads{0}, FDeltas{0}, FFileLoads{0};
  // TRoundTimes in microseconds; written by the loader only.
  std::atomic<uint64_t> FRounds{0}, FRoundClips{0}, FReadQueueUs{0}, FReadClipsUs{0}, FApplyUs{0}, FDeleteUs{0};
  mutable std::atomic<uint64_t> FOrderedAnswers{0};
  std::atomic<bool> FStopping{false};  // FStop, for a load to look at between rows
  bool FUnavailable GUARDED_BY(FLock) = false;  // off until a retry; written by the loader only
  std::atomic<int64_t> FRetryMs{5 * 60 * 1000};
  // Why the copy is off, when it looks again, and whether clips changed since: loader thread only.
  bool FOffForSize = false;
  bool FChangedWhileOff = false;
  std::chrono::steady_clock::time_point FRetryAt;
  std::thread FThread GUARDED_BY(FLock);
};
