// The job pool of the proxy generator: walks a storage folder for clip files without a web proxy and runs
// one ffmpeg per file, a limited number at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qnThreadPool.h"
#include "qnThreadSafety.h"
#include "qnThreads.h"

class TTranscode;

// What the window shows of one running transcode; copied by value.
struct TThreadStatus {
  bool FRunning = false;
  std::string FFilename;  // the source's name without folder
  int FFPS = 0;
  std::string FSourceFileSize;  // readable text ("1.5 MB")
  int FFrameNumber = 0;
  std::chrono::system_clock::time_point FTimeStarted;
  int64_t FSourceFrames = 0;  // 0 when unknown
  uint32_t FThreadID = 0;
};

// How one file ended, for callers that report per file (the command-line mode).
struct TProxyItemResult {
  std::string FileName;   // the source, full path
  std::string ProxyFile;  // where the proxy was to go
  bool Succeeded = false;
  int ExitCode = 0;     // of ffmpeg; -1 when it was not run
  std::string Message;  // why it failed, empty on success
  double Seconds = 0;
};

// The proxy of clip file ClipFile (R/Clips/c/N-G.avi) under storage root Root (ending with '/'):
// R/Proxies/c/G.webm, c being the last character of the clip's folder and G the last 36 characters of its
// name without extension. Empty when ClipFile does not lie in a folder below Root + "Clips/".
std::string ProxyFileFor(const std::string& Root, const std::string& ClipFile);

// Thread safety: the public members may be called from any thread, the destructor from any thread but a
// worker or a callback. FLock guards the waiting list and each scheduling pass and is taken before the
// worker pool's lock; FStatusLock guards the status list and the records in it and is taken alone (never
// with FLock). OnUpdate and OnItemFinished run on worker threads and must not call back into the pool's
// destructor.
class TProxyPool {
 public:
  using TUpdateEvent = std::function<void(TProxyPool& Sender)>;
  using TItemFinishedEvent = std::function<void(const TProxyItemResult& Result)>;

  explicit TProxyPool(int MaxThreads);
  // Aborts: waiting files are dropped, running transcodes are killed and their temporary files deleted.
  ~TProxyPool();
  TProxyPool(const TProxyPool&) = delete;
  TProxyPool& operator=(const TProxyPool&) = delete;

  // Fills the waiting list from StoragePath + "Clips" (with ForceAll, every clip file; else those without a
  // proxy). False with LastError when that folder does not exist (the list stays empty).
  bool GenerateFileList(const std::string& StoragePath) EXCLUDES(FLock);
  // Starts or resumes scheduling.
  void Generate();

  int Count() const EXCLUDES(FLock);
  bool ForceAll() const { return FForceAll.load(); }
  void SetForceAll(bool Value) { FForceAll.store(Value); }
  int ItemsTranscoded() const { return FItemsTranscoded.load(); }
  int Threads() const { return FThreads.load(); }
  // 1..MaxThreads; raising it starts waiting files at once, lowering it lets running ones finish.
  void SetThreads(int Value) EXCLUDES(FLock);
  int MaxThreads() const { return FMaxThreads; }
  std::string PathToFFMPEG() const EXCLUDES(FLock);
  void SetPathToFFMPEG(const std::string& Path) EXCLUDES(FLock);
  int StatusCount() const EXCLUDES(FStatusLock);
  int TotalCount() const { return FTotalCount.load(); }
  std::string LastError() const EXCLUDES(FLock);
  // Assigned before Generate.
  void SetOnUpdate(TUpdateEvent Event) { FOnUpdate = std::move(Event); }
  void SetOnItemFinished(TItemFinishedEvent Event) { FOnItemFinished = std::move(Event); }

  void LockStatus() ACQUIRE(FStatusLock) { FStatusLock.lock(); }
  void UnlockStatus() RELEASE(FStatusLock) { FStatusLock.unlock(); }
  // Copies status entry Index; past the end only FRunning = false is set. Takes FStatusLock itself, so it
  // is not called between LockStatus and UnlockStatus: use StatusList for a consistent copy of all entries.
  void GetThreadStatus(int Index, TThreadStatus& Status) const EXCLUDES(FStatusLock);
  std::vector<TThreadStatus> StatusList() const EXCLUDES(FStatusLock);
  void TriggerUpdate();

 private:
  struct TTranscodeItem {
    std::string Filename;
  };
  void EnsureScheduler() EXCLUDES(FLock);
  void Schedule() EXCLUDES(FLock);
  void ProcessItem(TTranscodeItem& Item);
  void Transcode(const std::string& Source, const std::string& Target, TThreadStatus& Status,
                 TProxyItemResult& Result);
  void Finished(TProxyItemResult& Result, std::chrono::steady_clock::time_point Start);

  mutable TMutex FLock;
  std::vector<std::string> FFileList GUARDED_BY(FLock);
  size_t FNextFile GUARDED_BY(FLock) = 0;  // first waiting entry of FFileList
  std::string FStorageRoot GUARDED_BY(FLock);
  std::string FPathToFFMPEG GUARDED_BY(FLock) = "ffmpeg";
  std::string FLastError GUARDED_BY(FLock);
  std::unique_ptr<TThreadPool> FResolverPool GUARDED_BY(FLock);
  std::unique_ptr<TSignalThread> FResolveResourcesThread GUARDED_BY(FLock);

  mutable TMutex FStatusLock;
  std::vector<TThreadStatus*> FStatusList GUARDED_BY(FStatusLock);
  std::set<TTranscode*> FRunning GUARDED_BY(FStatusLock);  // to abort them

  const int FMaxThreads;
  std::atomic<int> FThreads;
  std::atomic<int> FItemsTranscoded{0};
  std::atomic<int> FTotalCount{0};
  std::atomic<bool> FAbort{false};
  std::atomic<bool> FForceAll{false};
  TUpdateEvent FOnUpdate;
  TItemFinishedEvent FOnItemFinished;
};
