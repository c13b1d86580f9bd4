// The items of one sync server that failed to arrive and wait for another attempt.
//
// The peer's confirmed change number moves past an item that failed once a later item arrives, so the
// sending server keeps what is still owed itself, in a small file in its data folder: replication progress
// towards a peer is that number plus this list. The list is written through (atomically, forced to disk)
// before anything later is confirmed, so that neither a restart of this server nor of the peer loses an item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One item owed to a peer.
struct TSyncRetryItem {
  int32_t Type = 0;  // the CHANGELOG change type: 0 a subclip, 1 an event track
  int64_t ItemID = 0;
  int64_t ChangeNumber = 0;  // its newest change number when it last failed
  int32_t Attempts = 0;
  int64_t NextAttempt = 0;  // seconds since 1970
  std::string Name;         // the clip or track GUID, for the log
  std::string Reason;       // why the last attempt failed
};

// Thread safety: none; one pass at a time uses it, on the replication thread.
class TSyncRetryList {
 public:
  // The list kept in FileName; BaseGapSeconds is the wait after the first failure, doubled after each further
  // one up to MaxGapSeconds.
  TSyncRetryList(std::string FileName, int64_t BaseGapSeconds, int64_t MaxGapSeconds = 3600);

  // Reads the file; a missing file is an empty list. False (the list empty) when it cannot be read.
  bool Load();
  // Records one more failure of the item (a new entry, or the next attempt of an old one, which keeps the
  // newer change number) and writes the list; the gap in seconds until the next attempt.
  int64_t Failed(int32_t Type, int64_t ItemID, int64_t ChangeNumber, const std::string& Name,
                 const std::string& Reason, int64_t Now);
  // The item arrived: it leaves the list, which is written when it changed.
  void Arrived(int32_t Type, int64_t ItemID);
  // Forgets everything (the peer will be sent every item again) and writes the list.
  void Clear();

  bool Contains(int32_t Type, int64_t ItemID) const;
  // Whether the item is in the list and its next attempt is not yet due.
  bool Deferred(int32_t Type, int64_t ItemID, int64_t Now) const;
  // The items whose next attempt is due at Now.
  std::vector<TSyncRetryItem> Due(int64_t Now) const;
  // The earliest next attempt, 0 when the list is empty.
  int64_t NextAttempt() const;
  size_t Size() const { return FItems.size(); }
  // False when the last write failed.
  bool Saved() const { return FSaved; }

 private:
  const TSyncRetryItem* Find(int32_t Type, int64_t ItemID) const;
  void Save();

  const std::string FFileName;
  const int64_t FBaseGap;
  const int64_t FMaxGap;
  std::vector<TSyncRetryItem> FItems;
  bool FSaved = true;
};
