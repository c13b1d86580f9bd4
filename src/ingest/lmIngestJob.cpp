/*
 * Carries one file from disk into the server. Prepare probes the media and builds its thumbnail
 * and flip book without a connection. Deliver starts the proxy transcode in the background, then
 * connects and settles the clip's name. It then either uploads the file or moves it into the
 * storage folder and registers it, retrying with doubling delays. The proxy is sent only once the
 * clip is in. Run chains the two steps, and FStop cuts short the waits between attempts.
 */
#include "lmIngestJob.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "lmIngestClient.h"
#include "lmMediaProbe.h"
#include "lmPreviewMaker.h"
#include "lmProxyTranscoder.h"
#include "lmScratchFolder.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// The proxy tool's figures, so that an ingested clip's proxy is the one the tool would have made.
constexpr int ProxyWidth = 640;
constexpr int ProxyHeight = 480;
constexpr int ProxyQuality = 20;

// Both paths are made weakly canonical, then Folder's components must be a prefix of File's. A
// trailing slash on Folder leaves an empty last component, which the second test accepts.
// Components compare whole, so "/srv/storeX/a" is not inside "/srv/store".
bool IsInside(const fs::path& File, const fs::path& Folder) {
  std::error_code Code;
  const fs::path F = fs::weakly_canonical(File, Code);
  const fs::path D = fs::weakly_canonical(Folder, Code);
  if (Code) return false;
  const auto Mismatch = std::mismatch(D.begin(), D.end(), F.begin(), F.end());
  return Mismatch.first == D.end() || (Mismatch.first->empty() && std::next(Mismatch.first) == D.end());
}

}  // namespace

// Asks the server about each candidate and changes Name in place. If "Match" and "Match (2)" are
// taken, Name becomes "Match (3)". With ncSkip the first hit fails. The last candidate checked is
// "Base (999)".
bool TIngestJob::ResolveName(TIngestClient& Client, std::string& Name, std::string& Error) const {
  if (FOptions.NameCollision == TIngestOptions::ncAllow) return true;
  const std::string Base = Name;
  // A bound, so that a catalogue full of "Name (n)" cannot keep the loop going.
  for (int Number = 2; Number <= 1000; ++Number) {
    bool Taken = false;
    if (!Client.NameTaken(Name, Taken)) {
      Error = Client.LastError();
      return false;
    }
    if (!Taken) return true;
    if (FOptions.NameCollision == TIngestOptions::ncSkip) {
      Error = "skipped: the server already holds a clip named \"" + Base + "\"";
      return false;
    }
    Name = Base + " (" + std::to_string(Number) + ")";
  }
  Error = "no free name like \"" + Base + "\"";
  return false;
}

bool IsAcceptableClipName(const std::string& Name) {
  // The three-character string puts NUL into the set; a plain literal would end before it.
  return !Name.empty() && Name != "." && Name != ".." &&
         Name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool TIngestJob::Prepare(const std::string& FileName, const TIngestNames& Names, TPreparedFile& File) const {
  // Resets File and sets Ready only at the end, so every early return leaves it not ready with
  // File.Error set.
  File = TPreparedFile();
  File.FileName = FileName;
  TClipDescription& Clip = File.Clip;
  const fs::path Path(FileName);
  Clip.OrgFileName = Path.filename().string();
  Clip.Name = Names.Name.empty() ? Path.stem().string() : Names.Name;
  // Only the last extension is split off: "clip.tar.gz" gives Name "clip.tar" and Ext "gz",
  // without the dot.
  Clip.Ext = Path.has_extension() ? Path.extension().string().substr(1) : std::string();
  Clip.RecallID = Names.RecallID;
  Clip.Project = Names.Project.empty() ? FOptions.Project : Names.Project;
  // Ext is checked as well, since it becomes part of the stored file name.
  if (!IsAcceptableClipName(Clip.Name) || (!Clip.Ext.empty() && !IsAcceptableClipName(Clip.Ext))) {
    File.Error = "the name \"" + Clip.Name + "\" cannot name a stored file";
    return false;
  }
  if (!FileSizeOf(FileName, Clip.FileSize)) {
    File.Error = "cannot read " + FileName;
    return false;
  }
  if (!TMediaProbe(FOptions.PathToFFProbe).Probe(FileName, Clip.Info, File.Error)) return false;
  // A thumb frame that was given is clamped to the last frame; otherwise a tenth of the duration
  // is used. With Duration 250 the default is 25, and 400 becomes 249. Duration 0 gives frame 0.
  const int64_t Last = std::max<int64_t>(0, Clip.Info.Duration - 1);
  Clip.ThumbFrame = FOptions.ThumbFrame >= 0 ? std::min(FOptions.ThumbFrame, Last) : Clip.Info.Duration / 10;
  TPreviews Previews;
  if (!TPreviewMaker(FOptions.PathToFFMPEG).Make(FileName, Clip.Info, Clip.ThumbFrame, Previews, File.Error))
    return false;
  Clip.Thumbnail = std::move(Previews.Thumbnail);
  Clip.FlipBook = std::move(Previews.FlipBook);
  File.Ready = true;
  return true;
}

TIngestResult TIngestJob::Run(const std::string& FileName, const TIngestNames& Names,
                              const TIngestProgress& Progress) {
  if (Progress) Progress("probing", 0, 0);
  TPreparedFile File;
  Prepare(FileName, Names, File);
  return Deliver(File, Progress);
}

TIngestResult TIngestJob::Deliver(TPreparedFile& File, const TIngestProgress& Progress) {
  TIngestResult Result;
  if (!File.Ready) {
    Result.Error = File.Error;
    return Result;
  }
  const auto Report = [&Progress](const std::string& Phase, int64_t Done, int64_t Total) {
    if (Progress) Progress(Phase, Done, Total);
  };
  const std::string& FileName = File.FileName;
  TClipDescription& Clip = File.Clip;

  // The proxy is transcoded while the media goes out; the two use different resources.
  TScratchFolder ProxyFolder("lmvproxy");
  const std::string ProxyFile = ProxyFolder.Path() + "/proxy.webm";
  TTranscode Transcoder;
  Transcoder.SetPathToFFMPEG(FOptions.PathToFFMPEG);
  std::future<int> Proxy;
  if (FOptions.MakeProxy && !ProxyFolder.Path().empty()) {
    // The task captures Transcoder, ProxyFile, FileName and Clip by reference. TProxyStop is
    // declared after them and so destroyed first, and it waits for the task before they go.
    Proxy = std::async(std::launch::async, [&] {
      return Transcoder.Transcode(FFmpegFileArgument(FileName), ProxyFile, Clip.Info.Width, Clip.Info.Height,
                                  Clip.Info.AudioChannels, ProxyWidth, ProxyHeight, ProxyQuality);
    });
  }
  // Runs on every return. It aborts and waits only while the future is unconsumed; after
  // Proxy.get() valid() is false and nothing is aborted.
  struct TProxyStop {
    TTranscode& Transcoder;
    std::future<int>& Proxy;
    ~TProxyStop() {
      if (Proxy.valid()) {
        Transcoder.Abort();
        Proxy.wait();
      }
    }
  } StopProxyOnReturn{Transcoder, Proxy};

  // A file to register moves to its place in the storage folder; the transcode must have read it by then.
  if (FOptions.Register && Proxy.valid()) {
    Report("proxy", 0, 0);
    Proxy.wait();
  }

  TIngestClient Client;
  // With Retries 3 and RetryDelayMs 1000 there are four attempts, preceded by waits of 1000, 2000
  // and 4000 ms. Sleeping in 50 ms steps lets Stop end a wait within about 50 ms.
  int DelayMs = FOptions.RetryDelayMs;
  for (int Attempt = 0; Attempt <= FOptions.Retries && !FStop.load(); ++Attempt) {
    if (Attempt > 0) {
      for (int Waited = 0; Waited < DelayMs && !FStop.load(); Waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      DelayMs *= 2;
    }
    ++Result.Attempts;
    if (!Client.Connect(FOptions)) {
      Result.Error = Client.LastError();
      // A refused login returns at once, without the retries left.
      if (Client.LoginRefused()) {
        Result.LoginRefused = true;
        return Result;
      }
      continue;
    }
    if (!ResolveName(Client, Clip.Name, Result.Error)) {
      // With the connection alive, the failure is a decision (skip, or no free name), so it is
      // final. A lost connection is retried.
      if (Client.Connected()) return Result;
      continue;
    }
    bool In = false;
    if (FOptions.Register) {
      std::string StoredName, RootFolder;
      if (!Client.NewClip(Clip.Name, Clip.Ext, Result.GUID, StoredName, RootFolder)) {
        Result.Error = Client.LastError();
        continue;
      }
      if (OnAttempt) OnAttempt(Result.GUID);
      // StorageFolder is the local view of the server's RootFolder.
      const std::string Local = FOptions.StorageFolder.empty() ? RootFolder : FOptions.StorageFolder;
      // A file outside the storage folder fails for good; no retry could change that.
      if (!IsInside(FileName, Local)) {
        Result.Error = FileName + " does not lie inside the storage folder " + Local;
        return Result;
      }
      // The folder under Clips is named by the GUID's first character, so GUID "a…" lands in
      // Local/Clips/a/StoredName.
      const fs::path Target = fs::path(Local) / "Clips" / Result.GUID.substr(0, 1) / StoredName;
      std::error_code Code;
      // A rename within the storage's file system; never a copy.
      fs::rename(FileName, Target, Code);
      // A failed move is final and the file stays where it was.
      if (Code) {
        Result.Error = "cannot move " + FileName + " to " + Target.string() + ": " + Code.message();
        return Result;
      }
      Report("registering", 0, Clip.FileSize);
      In = Client.RegisterClip(Result.GUID, RootFolder, Clip);
      if (!In) {
        Result.Error = Client.LastError();
        if (Client.RegisterRefused()) {
          // The server could not open it there (a storage folder it sees elsewhere): the file goes back.
          fs::rename(Target, FileName, Code);
        } else {
          // Once the server has taken the file it may register it yet; moving it away would leave a record
          // without its media.
          Result.Error += "; the file stays at " + Target.string();
        }
        // Both register outcomes return without retrying, since the file has already been moved.
        return Result;
      }
    } else {
      // A cut-off upload leaves its partial file at the final name, which blocks that GUID for good.
      Result.GUID = StripGUIDBraces(NewGUIDString());
      if (OnAttempt) OnAttempt(Result.GUID);
      const int64_t Total = Clip.FileSize;
      std::string MD5;
      In = Client.UploadClip(
          Result.GUID, FileName, Clip, [&](int64_t Sent) { Report("uploading", Sent, Total); }, MD5);
      if (!In) {
        Result.Error = Client.LastError();
        continue;
      }
    }
    Result.Error.clear();
    Result.Success = true;
    break;
  }
  // Transient is false only when Stop ended the attempts; any other failure is worth a later try.
  if (!Result.Success) {
    if (FStop.load() && Result.Error.empty()) Result.Error = "stopped";
    Result.Transient = !FStop.load();
    return Result;
  }
  // Runs only after success. A failed transcode or proxy upload only adds a Warning; Success stays
  // true.
  if (Proxy.valid()) {
    Report("proxy", 0, 0);
    const int Code = Proxy.get();
    if (Code != 0) {
      Result.Warning = "no proxy: ffmpeg ended with code " + std::to_string(Code);
    } else if (!Client.UploadProxy(Result.GUID, ProxyFile, Clip.Name)) {
      Result.Warning = "no proxy: " + Client.LastError();
    }
  }
  return Result;
}
