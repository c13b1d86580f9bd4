// Group actions: commands that act on many clips at once ("groupdelete", "groupdeletecancel", "groupload",
// "groupset", "groupdeleteprojects"), the background thread that deletes large selections step by step, and
// the tools they share (resolving a range of search-result rows into clip GUIDs, consecutive recall IDs).
//
// A selection is explicit GUIDs and/or ranges of rows of a search result, so a client can select thousands of
// rows it never downloaded. Ranges are resolved by repeating the search, in the listing's own sort order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lmCommandModule.h"
#include "qnThreadSafety.h"
#include "qnThreads.h"
#include "qnTools.h"

class TConnection;
class TDorvelClient;
class TVidarcServer;
class TXMLClient;
class TXMLPacket;
class TXMLUnicode;
struct TSearchFields;

// Appends to ClipGUIDs the clip GUIDs (primary subclip GUIDs) of the rows Offset .. Offset + Num - 1 of the
// search result of Fields, in the listing's sort order. Offset < 0 or Num < 1 appends nothing. The caller
// holds the server's DBLock. Database errors propagate.
void ResolveClipRange(TConnection& Conn, const TSearchFields& Fields, int64_t Offset, int64_t Num,
                      std::vector<std::string>& ClipGUIDs);

// The recall ID of the Index-th of Count subclips numbered from Start: empty when Index is out of range or
// Start is blank; Start itself (trimmed) for Count 1; otherwise the trailing decimal number of Start plus
// Index (leading zeros dropped), or Start followed by Index + 1 when Start does not end in a digit.
// "A7" -> A7, A8, A9; "CLIP" -> CLIP1, CLIP2; "X007" -> X7, X8.
std::string SequentialRecallID(const std::string& Start, int32_t Index, int32_t Count);

// A unit of background work on the group-action thread, run one step at a time.
//
// Thread safety: ExecuteTask runs on the group-action thread only; Cancel and GetTaskGUID may be called from
// any thread.
class IVidarcGroupTask {
 public:
  // The interface's identity, fixed once.
  static constexpr const char* InterfaceGUID = "{5B3E8C21-7D4A-4F19-9E62-A1C0D7F43B58}";

  virtual ~IVidarcGroupTask() = default;
  // Performs one step; true asks the caller to call again.
  virtual bool ExecuteTask(TVidarcServer& Server) = 0;
  // Asks the task to stop at its next step.
  virtual void Cancel() = 0;
  virtual TGUID GetTaskGUID() const = 0;
};

// Base of the group tasks: a new random identity per task. Shared ownership (std::shared_ptr) stands in for
// reference counting.
class TGroupTask : public IVidarcGroupTask {
 public:
  TGroupTask() : FTaskGUID(TGUID::New()) {}
  TGUID GetTaskGUID() const override { return FTaskGUID; }

 private:
  const TGUID FTaskGUID;
};

// Deletes clips, then subclips, a few per step, reporting progress (one packet per clip)
// ("groupdeletestatus") to the connection that asked while that connection is still there; the deletion goes
// on when it has gone. A GUID named more than once (a range and an explicit GUID overlapping) is kept where
// it first appears only, so that every clip is deleted, counted and announced once.
//
// Thread safety: ExecuteTask on the group-action thread only; Cancel from any thread (FCancel is atomic). The
// lists and indices belong to the executing thread after construction.
class TGroupDeleteClipsTask : public TGroupTask {
 public:
  TGroupDeleteClipsTask(std::weak_ptr<TXMLClient> Client, std::vector<std::string> ClipList,
                        std::vector<std::string> SubClipList);

  // Clips (or subclips) deleted per step, in one transaction under one hold of DBLock: a commit costs far
  // more than a clip, while a few clips per step still let interactive commands in between.
  static constexpr int32_t DefaultClipsPerStep = 16;

  bool ExecuteTask(TVidarcServer& Server) override;
  void Cancel() override { FCancel.store(true); }
  // Before the task is queued: how many clips a step deletes (at least 1). A cancel takes effect at the next
  // step.
  void SetClipsPerStep(int32_t Count) { FClipsPerStep = std::max<int32_t>(Count, 1); }

  const std::vector<std::string>& ClipList() const { return FClipList; }
  const std::vector<std::string>& SubClipList() const { return FSubClipList; }
  // The task GUID as sent in progress packets: upper case without braces.
  std::string TaskGUIDText() const { return GetTaskGUID().ToString(false); }

 private:
  bool Step(TVidarcServer& Server);
  // Posts a "groupdeletestatus" with "guid" and the given root attributes, while the connection lives.
  void PostStatus(const std::vector<std::pair<std::string, std::string>>& Attributes);

  std::weak_ptr<TXMLClient> FClient;  // never keeps the connection alive
  bool FClientGone = false;           // once gone, no more packets even if a send could still work
  std::atomic<bool> FCancel{false};
  std::vector<std::string> FClipList;
  std::vector<std::string> FSubClipList;
  int32_t FCurrentClipIndex = 0;
  int32_t FCurrentSubClipIndex = 0;
  int32_t FClipsPerStep = DefaultClipsPerStep;
};

// Marks the clips Clips[Start .. Start + Count - 1] (cut at the end) and their subclips deleted in one
// transaction, deletes their files (only for well-formed GUIDs) and announces "delclip" for each clip that
// was live before. Takes the server's DBLock for the catalogue work and the file deletions. Errors propagate.
void DeleteClipBatch(TVidarcServer& Server, const std::vector<std::string>& Clips, size_t Start,
                     size_t Count);
// Marks the subclips SubClips[Start .. Start + Count - 1] deleted (recall IDs removed) in one transaction and
// announces "delclip" (param1 = the subclip GUID) for each. Takes the server's DBLock. Errors propagate.
void DeleteSubClipBatch(TVidarcServer& Server, const std::vector<std::string>& SubClips, size_t Start,
                        size_t Count);

// The single thread that runs group tasks one after another, in arrival order.
//
// Thread safety: AddGroupTask and CancelGroupTask may be called from any thread. FLock guards FActionList
// only; it is never held while a task step runs and never together with the server's DBLock.
class TGroupActionThread : public TqnThread {
 public:
  // Most tasks waiting at once; a queue does not grow because a peer keeps asking.
  static constexpr size_t MaxQueuedTasks = 256;

  explicit TGroupActionThread(TVidarcServer& Server);
  // Stops the thread after the step in progress; queued tasks that have not started are dropped.
  ~TGroupActionThread() override;

  // Queues Task and wakes the thread; false (nothing queued) when MaxQueuedTasks are waiting already.
  bool AddGroupTask(std::shared_ptr<IVidarcGroupTask> Task);
  // Cancels the first queued or running task whose GUID is TaskGUID; false when there is none.
  bool CancelGroupTask(const TGUID& TaskGUID);
  // Tasks queued or running.
  size_t TaskCount() const;

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.Set(); }

 private:
  TVidarcServer& FServer;
  TAutoResetEvent FEvent;
  mutable TMutex FLock;
  std::deque<std::shared_ptr<IVidarcGroupTask>> FActionList GUARDED_BY(FLock);  // front = running task
};

// The group commands and the group-action thread they feed.
//
// Thread safety: handlers run on the requesting connection's processing thread; they take the server's DBLock
// for range resolution and catalogue changes. The thread is created with the module and stopped by Stop,
// which the server calls before its connections close (a running task notifies through the packet server), or
// at the latest in the destructor.
class TGroupCommands : public ICommandModule {
 public:
  explicit TGroupCommands(TVidarcServer& Server);
  ~TGroupCommands() override;
  // Stops the group-action thread after the step in progress; later tasks are queued but never run.
  void Stop() override;

  TGroupActionThread& ActionThread() { return *FThread; }

  void GroupDelete(TDorvelClient& Client, TXMLPacket& Packet);
  void GroupDeleteCancel(TXMLPacket& Packet);
  void GroupLoad(TDorvelClient& Client, TXMLPacket& Packet);
  void GroupSet(TDorvelClient& Client, TXMLPacket& Packet);
  void GroupDeleteProjects(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);

 private:
  TVidarcServer& FServer;
  std::unique_ptr<TGroupActionThread> FThread;
};
