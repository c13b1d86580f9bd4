// One file brought into a server: probed, previewed, uploaded (or registered in place), its proxy made and
// sent, with retries under a fresh clip GUID when the server goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "lmIngestClient.h"

// How files go in; shared by the command line and the watch folder.
struct TIngestOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 9595;
  // TLS to the server's TLS port: its certificate must verify against CAFile (empty: the system's CA store)
  // and name Host, or, when Fingerprint (SHA-256) is given, be that certificate.
  bool TLS = false;
  std::string CAFile;
  std::string Fingerprint;
  std::string Login;           // empty: an incoder login
  std::string PasswordDigest;  // the account's stored password digest
  std::string Project;
  bool MakeProxy = true;
  int64_t ThumbFrame = -1;  // -1: 10 % into the clip
  // Register files that lie inside the server's storage folder instead of uploading them. StorageFolder is
  // that folder as this machine sees it (a shared mount); empty: the server's own path.
  bool Register = false;
  std::string StorageFolder;
  // A name the catalogue already holds: ncRename gives the clip "Name (2)", "Name (3)", ...; ncSkip leaves
  // the file out (a failure naming the reason); ncAllow takes the name again.
  enum TNameCollision { ncRename, ncSkip, ncAllow } NameCollision = ncRename;
  int Retries = 3;          // further attempts after a failed one
  int RetryDelayMs = 1000;  // doubled after every failed attempt
  std::string PathToFFMPEG = "ffmpeg";
  std::string PathToFFProbe = "ffprobe";
};

// What a file goes in as; empty fields take the file's name and the options' values.
struct TIngestNames {
  std::string Name;
  std::string RecallID;
  std::string Project;
};

struct TIngestResult {
  bool Success = false;
  bool LoginRefused = false;  // the server refused the account: no later file will fare better
  std::string GUID;
  std::string Error;
  std::string Warning;  // the clip went in, something around it did not (the proxy)
  // Every attempt failed on the server's side (gone, refusing, an answer that never came): the file itself
  // may be fine and worth another try later.
  bool Transient = false;
  int Attempts = 0;
};

// Progress of one file: Phase is a short word ("probing", "uploading", "proxy"), Done and Total bytes.
using TIngestProgress = std::function<void(const std::string& Phase, int64_t Done, int64_t Total)>;

// A file probed and previewed, ready to be sent.
struct TPreparedFile {
  std::string FileName;
  TClipDescription Clip;
  bool Ready = false;
  std::string Error;  // why it is not ready
};

// Thread-safe: every call works on its own connection and temporary files. Stop (from any thread) ends the
// waits between retries and a running transcode.
class TIngestJob {
 public:
  explicit TIngestJob(const TIngestOptions& Options) : FOptions(Options) {}
  // Prepare, then Deliver.
  TIngestResult Run(const std::string& FileName, const TIngestNames& Names, const TIngestProgress& Progress);
  // Probe, thumbnail and flip book; no server is involved, so a caller may prepare the next file while the
  // current one goes out. False with File.Error.
  bool Prepare(const std::string& FileName, const TIngestNames& Names, TPreparedFile& File) const;
  // Proxy, upload or registration, retries. A file that is not ready fails with its error.
  TIngestResult Deliver(TPreparedFile& File, const TIngestProgress& Progress);
  void Stop() { FStop.store(true); }
  // Called with each attempt's clip GUID before anything is sent under it, so that a journal can later ask
  // the server whether an attempt cut short by a crash went in after all.
  std::function<void(const std::string& GUID)> OnAttempt;

 private:
  // Applies the options' rule for a name the catalogue holds already; false with Error when the file is to be
  // left out or the server could not be asked.
  bool ResolveName(TIngestClient& Client, std::string& Name, std::string& Error) const;

  const TIngestOptions& FOptions;
  std::atomic<bool> FStop{false};
};

// Whether a name may become part of a stored file name: not empty, no '/', '\\' or NUL, not "." or "..".
bool IsAcceptableClipName(const std::string& Name);
