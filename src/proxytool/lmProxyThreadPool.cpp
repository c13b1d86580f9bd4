/*
 * Finds clip files below a storage root's Clips folder that lack a web proxy, and transcodes each
 * into Proxies with ffmpeg on a worker pool. GenerateFileList fills the sorted waiting list.
 * Generate lazily creates the workers and a signal thread whose Schedule hands files to idle
 * workers while the thread limit allows; each finished or idle worker calls Generate again.
 * ProcessItem reads the AVI's geometry, registers a status record for the window, transcodes to a
 * temporary file and moves it into place. FLock guards the list and scheduling, FStatusLock the
 * status records and running transcoders; FAbort, set by the destructor, stops every stage.
 */
#include "lmProxyThreadPool.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lmProxyTranscoder.h"
#include "lmRiffParser.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// Proxies are made at this size and quality.
constexpr int ProxyWidth = 640, ProxyHeight = 480, ProxyQuality = 20;

// Case-insensitive on the text after the last dot: "a.Avi" matches, while "avi" without a dot does
// not.
bool HasAviExtension(const std::string& Name) {
  const size_t Dot = Name.rfind('.');
  return Dot != std::string::npos && UpperAscii(Name.substr(Dot + 1)) == "AVI";
}

// Moves Temp to Target. Unless Replace, an existing Target is kept (someone else made it meanwhile): the
// temporary file is deleted and Kept set.
bool PlaceProxy(const std::string& Temp, const std::string& Target, bool Replace, bool& Kept) {
  Kept = false;
  // With Replace, an old proxy is overwritten by the rename.
  if (Replace) return ::rename(Temp.c_str(), Target.c_str()) == 0;
  // RENAME_NOREPLACE fails with EEXIST when the target already exists, checking and moving in one
  // call.
  if (::renameat2(AT_FDCWD, Temp.c_str(), AT_FDCWD, Target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {  // a file system without the flag
    struct stat Info {};
    // Only an absent target is renamed onto; an existing one is treated as EEXIST below.
    if (::stat(Target.c_str(), &Info) != 0) return ::rename(Temp.c_str(), Target.c_str()) == 0;
    errno = EEXIST;
  }
  // Any other failure leaves errno for the caller's message and leaves the temporary file to the
  // caller.
  if (errno != EEXIST) return false;
  ::unlink(Temp.c_str());
  Kept = true;
  return true;
}

}  // namespace

std::string ProxyFileFor(const std::string& Root, const std::string& ClipFile) {
  const std::string Clips = Root + "Clips/";
  // The clip must lie strictly below Root + "Clips/"; a path equal to that prefix or outside it
  // gets no proxy.
  if (ClipFile.size() <= Clips.size() || ClipFile.compare(0, Clips.size(), Clips) != 0) return {};
  const fs::path Path(ClipFile);
  const std::string Folder = Path.parent_path().string();
  // Example with Root "/s/": "/s/Clips/x.avi" has the folder "/s/Clips", which is shorter than
  // "/s/Clips/", and is refused. "/s/Clips/ab/12-xyz.avi" maps to "/s/Proxies/b/12-xyz.webm".
  if (Folder.size() < Clips.size()) return {};  // directly in Clips: no clip folder to mirror
  std::string Stem = Path.stem().string();
  if (Stem.empty()) return {};
  // Keeps the last 36 characters, so a 40-character stem loses its first 4.
  if (Stem.size() > 36) Stem = Stem.substr(Stem.size() - 36);
  return Root + "Proxies/" + Folder.back() + "/" + Stem + ".webm";
}

// There is at least one worker, and the thread limit starts at the maximum until SetThreads lowers
// it.
TProxyPool::TProxyPool(int MaxThreads) : FMaxThreads(std::max(1, MaxThreads)), FThreads(FMaxThreads) {}

TProxyPool::~TProxyPool() {
  // Set first so that Schedule, Generate and ProcessItem stop taking new work while the running
  // transcoders are aborted below.
  FAbort.store(true);
  {
    TLockGuard<TMutex> Guard(FStatusLock);
    for (TTranscode* Running : FRunning) Running->Abort();
  }
  std::unique_ptr<TSignalThread> Scheduler;
  std::unique_ptr<TThreadPool> Workers;
  {
    TLockGuard<TMutex> Guard(FLock);
    Scheduler = std::move(FResolveResourcesThread);
    Workers = std::move(FResolverPool);
    FFileList.clear();
    FNextFile = 0;
  }
  // Both end outside FLock: a worker that finishes takes it to signal the scheduler.
  Scheduler.reset();
  Workers.reset();
}

bool TProxyPool::GenerateFileList(const std::string& StoragePath) {
  std::error_code Error;
  // Relative paths and ".." are resolved: "st/../st2" under the working directory "/h" becomes
  // "/h/st2/".
  std::string Root = fs::absolute(fs::path(StoragePath), Error).lexically_normal().string();
  if (Root.empty() || Root.back() != '/') Root += '/';
  std::vector<std::string> Files;
  // An empty path is refused rather than taken as the current directory.
  const bool Found = !StoragePath.empty() && fs::is_directory(Root + "Clips", Error);
  if (Found) {
    for (fs::recursive_directory_iterator
             It(Root + "Clips", fs::directory_options::skip_permission_denied, Error),
         End;
         !Error && It != End; It.increment(Error)) {
      const std::string Name = It->path().string();
      if (!It->is_regular_file(Error) || !HasAviExtension(Name)) continue;
      const std::string Proxy = ProxyFileFor(Root, Name);
      if (Proxy.empty()) continue;
      // ForceAll is read at walk time, so SetForceAll has to be called before this, as both
      // callers do.
      if (!FForceAll.load() && fs::exists(Proxy, Error)) continue;
      Files.push_back(Name);
    }
    // Directory order differs between file systems; sorted, runs are repeatable.
    std::sort(Files.begin(), Files.end());
  }
  // The list is swapped in whole under FLock and FNextFile is reset, so a scheduling pass never
  // sees a half-filled list.
  TLockGuard<TMutex> Guard(FLock);
  FFileList = std::move(Files);
  FNextFile = 0;
  FStorageRoot = Root;
  FTotalCount.store(static_cast<int>(FFileList.size()));
  FLastError = Found ? std::string() : "The specified path was not found";
  return Found;
}

void TProxyPool::EnsureScheduler() {
  TLockGuard<TMutex> Guard(FLock);
  if (FResolverPool) return;
  FResolverPool = std::make_unique<TThreadPool>("ProxyPool", FMaxThreads);
  // Counts the item, schedules the next one and lets the window redraw.
  FResolverPool->SetOnFinished([this](void*, void*, void*) {
    ++FItemsTranscoded;
    Generate();
    TriggerUpdate();
  });
  // An idle worker also asks for work.
  FResolverPool->SetOnWorkerIdle([this](TWorkerThread&) { Generate(); });
  FResolveResourcesThread = std::make_unique<TSignalThread>("TranscodeResolve", true);
  FResolveResourcesThread->SetOnExecute([this](TSignalThread&) { Schedule(); });
  FResolveResourcesThread->Start();
}

void TProxyPool::Generate() {
  if (FAbort.load()) return;
  // EnsureScheduler takes FLock itself, so it runs before the guard. Signalling under FLock keeps
  // the destructor from moving the thread away in between.
  EnsureScheduler();
  TLockGuard<TMutex> Guard(FLock);
  if (FResolveResourcesThread) FResolveResourcesThread->SignalStart();
}

void TProxyPool::Schedule() {
  if (FAbort.load()) return;
  TLockGuard<TMutex> Guard(FLock);
  while (FResolverPool && FNextFile < FFileList.size() && !FAbort.load()) {
    // At most FThreads transcodes run: a worker is taken only while more than MaxThreads - Threads are idle.
    const int Idle = FResolverPool->IdleCount();
    // Example: with 4 workers and a limit of 2, a worker is taken only while more than 2 are idle,
    // so at most 2 transcode at once.
    if (Idle < 1 || Idle <= FMaxThreads - FThreads.load()) break;
    auto Item = std::make_unique<TTranscodeItem>(TTranscodeItem{FFileList[FNextFile]});
    const bool Handed = FResolverPool->AddWork(
        [this](void* Data, void*, void*) {
          std::unique_ptr<TTranscodeItem> Owned(static_cast<TTranscodeItem*>(Data));
          ProcessItem(*Owned);
        },
        Item.get(), nullptr, nullptr);
    // On refusal, the item is freed by its unique_ptr and FNextFile stays put, so the same file is
    // tried on the next pass.
    if (!Handed) break;
    // Ownership passes to the worker, whose lambda wraps Data in a unique_ptr.
    Item.release();
    ++FNextFile;
  }
}

int TProxyPool::Count() const {
  TLockGuard<TMutex> Guard(FLock);
  return static_cast<int>(FFileList.size() - FNextFile);
}

void TProxyPool::SetThreads(int Value) {
  // The value is clamped, so 9 with a maximum of 4 gives 4. Only waiting files trigger a pass;
  // lowering the limit leaves running transcodes alone.
  FThreads.store(std::clamp(Value, 1, FMaxThreads));
  if (Count() > 0) Generate();
}

std::string TProxyPool::PathToFFMPEG() const {
  TLockGuard<TMutex> Guard(FLock);
  return FPathToFFMPEG;
}

void TProxyPool::SetPathToFFMPEG(const std::string& Path) {
  TLockGuard<TMutex> Guard(FLock);
  // An empty path means the ffmpeg found on PATH.
  FPathToFFMPEG = Path.empty() ? "ffmpeg" : Path;
}

std::string TProxyPool::LastError() const {
  TLockGuard<TMutex> Guard(FLock);
  return FLastError;
}

int TProxyPool::StatusCount() const {
  TLockGuard<TMutex> Guard(FStatusLock);
  return static_cast<int>(FStatusList.size());
}

void TProxyPool::GetThreadStatus(int Index, TThreadStatus& Status) const {
  TLockGuard<TMutex> Guard(FStatusLock);
  if (Index >= 0 && static_cast<size_t>(Index) < FStatusList.size())
    Status = *FStatusList[Index];
  else
    Status.FRunning = false;
}

std::vector<TThreadStatus> TProxyPool::StatusList() const {
  TLockGuard<TMutex> Guard(FStatusLock);
  std::vector<TThreadStatus> Copy;
  // Copies the records so the caller reads them without the lock while workers keep updating the
  // originals.
  for (const TThreadStatus* Status : FStatusList) Copy.push_back(*Status);
  return Copy;
}

void TProxyPool::TriggerUpdate() {
  if (FOnUpdate) FOnUpdate(*this);
}

void TProxyPool::ProcessItem(TTranscodeItem& Item) {
  const auto Start = std::chrono::steady_clock::now();
  TProxyItemResult Result;
  Result.FileName = Item.Filename;
  Result.ExitCode = -1;
  std::string Root, FFmpeg;
  {
    // Copied once, so a later change of the ffmpeg path or storage root does not affect this item.
    TLockGuard<TMutex> Guard(FLock);
    Root = FStorageRoot;
    FFmpeg = FPathToFFMPEG;
  }
  if (FAbort.load()) {
    Result.Message = "stopped";
    Finished(Result, Start);
    return;
  }

  // Without a frame size the scale rule cannot be applied, so files the reader refuses are not transcoded.
  TRiffParser Parser;
  if (!HasAviExtension(Item.Filename) || !Parser.OpenRead(Item.Filename)) {
    const std::string Why = Parser.LastError();
    Result.Message = "not a readable AVI file" + (Why.empty() ? std::string() : " (" + Why + ")");
    Finished(Result, Start);
    return;
  }
  const int64_t Frames = Parser.TotalFrames();
  // Width and Height stay 1920x1080 when there is no video stream or the header's size is out of
  // range. Channels add up over all audio streams.
  int Width = 1920, Height = 1080, Channels = 0;
  if (Parser.VideoStreamCount() > 0) {
    const TBitmapInfoHeader Bmi = Parser.VideoStream(0).BitmapInfo();
    // A negative height marks a top-down bitmap; the frame is as high either way.
    const int64_t W = Bmi.biWidth, H = Bmi.biHeight < 0 ? -int64_t{Bmi.biHeight} : Bmi.biHeight;
    if (W > 0 && H > 0 && W <= 65535 && H <= 65535) {
      Width = static_cast<int>(W);
      Height = static_cast<int>(H);
    }
  }
  for (size_t I = 0; I < Parser.AudioStreamCount(); ++I)
    Channels += Parser.AudioStream(I).WaveFormatEx().nChannels;
  Parser.Close();

  TThreadStatus Status;
  Status.FFilename = fs::path(Item.Filename).filename().string();
  Status.FTimeStarted = std::chrono::system_clock::now();
  // Status lives on this worker's stack. Its address stays in FStatusList until the erase after
  // the try block, which runs whether the block completes or throws a std::exception.
  Status.FRunning = true;
  Status.FThreadID = static_cast<uint32_t>(::gettid());
  Status.FSourceFrames = Frames;
  int64_t Size = 0;
  // When the size cannot be read, the field stays empty.
  if (FileSizeOf(Item.Filename, Size)) Status.FSourceFileSize = FormatByteSize(Size);
  {
    TLockGuard<TMutex> Guard(FStatusLock);
    FStatusList.push_back(&Status);
  }
  TriggerUpdate();

  try {
    Result.ProxyFile = ProxyFileFor(Root, Item.Filename);
    // Writes to G_temp.webm beside the target (G.webm minus its 5-character extension), so an
    // unfinished proxy never carries the final name.
    const std::string Temp = Result.ProxyFile.substr(0, Result.ProxyFile.size() - 5) + "_temp.webm";
    std::error_code Error;
    fs::create_directories(fs::path(Result.ProxyFile).parent_path(), Error);

    TTranscode Transcoder;
    Transcoder.SetPathToFFMPEG(FFmpeg);
    Transcoder.SetUserData(&Status);
    // The user data points at Status, so the window's copies show this transcode's frame and FPS.
    // A set FAbort asks the transcoder to stop.
    Transcoder.SetOnProgress([this](void* Data, int FrameNumber, int FPS, bool& Abort) {
      if (FAbort.load()) Abort = true;
      {
        TLockGuard<TMutex> Guard(FStatusLock);
        auto* Record = static_cast<TThreadStatus*>(Data);
        Record->FFPS = FPS;
        Record->FFrameNumber = FrameNumber;
      }
      TriggerUpdate();
    });
    {
      // Registered, and FAbort checked, under the lock the destructor uses, so a transcoder
      // started during shutdown is aborted either here or by the destructor.
      TLockGuard<TMutex> Guard(FStatusLock);
      FRunning.insert(&Transcoder);
      if (FAbort.load()) Transcoder.Abort();
    }
    Result.ExitCode = Transcoder.Transcode(Item.Filename, Temp, Width, Height, Channels, ProxyWidth,
                                           ProxyHeight, ProxyQuality);
    {
      TLockGuard<TMutex> Guard(FStatusLock);
      FRunning.erase(&Transcoder);
    }

    bool Kept = false;
    if (Result.ExitCode != 0 || FAbort.load()) {
      ::unlink(Temp.c_str());
      // A start error takes precedence over the stopped and exit-code messages.
      if (!Transcoder.StartError().empty())
        Result.Message = Transcoder.StartError();
      else if (Result.ExitCode == TranscodeAborted || FAbort.load())
        Result.Message = "stopped";
      else
        Result.Message = "ffmpeg ended with exit code " + std::to_string(Result.ExitCode);
    } else if (!PlaceProxy(Temp, Result.ProxyFile, FForceAll.load(), Kept)) {
      Result.Message = std::string("the proxy could not be put in place: ") + std::strerror(errno);
      ::unlink(Temp.c_str());
    } else {
      Result.Succeeded = true;
      if (Kept) Result.Message = "a proxy made meanwhile was kept";
    }
  } catch (const std::exception& E) {
    Result.Message = E.what();
  }

  {
    TLockGuard<TMutex> Guard(FStatusLock);
    // Removed on success, failure and a caught exception alike, before Status goes out of scope.
    FStatusList.erase(std::remove(FStatusList.begin(), FStatusList.end(), &Status), FStatusList.end());
  }
  TriggerUpdate();
  Finished(Result, Start);
}

void TProxyPool::Finished(TProxyItemResult& Result, std::chrono::steady_clock::time_point Start) {
  // Seconds covers the whole item, including reading the AVI header.
  Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (FOnItemFinished) {
    // The callback runs on a worker thread, and any exception from it is swallowed here instead of
    // leaving the worker.
    try {
      FOnItemFinished(Result);
    } catch (...) {
    }
  }
}
