// The program's settings: section [Quillon\lmVidarcIngest] of the machine-wide settings file.
#pragma once

#include <string>

#include "lmIngestJob.h"

extern const char* const IngestSettingsSection;

struct TIngestSettings {
  // Server, Port, Login, Password (the stored digest), Project, Retries, RetryDelayMs, MakeProxy,
  // NameCollision ("rename", "skip" or "allow"), FFmpeg and FFprobe (program names or paths)
  TIngestOptions Options;
  std::string WatchFolder;  // WatchFolder: the folder of service mode
  std::string Pattern;      // Pattern: a regular expression with named groups name, recallid, project
  int StableSeconds = 10;   // StableSeconds
  int ParallelUploads = 2;  // ParallelUploads
  bool DeleteDone = false;  // DoneAction: "move" (to done/) or "delete"
  int RescanSeconds = 5;    // RescanSeconds: the listing interval for mounts that inotify does not see
};

// Reads the machine-wide file; missing values keep their defaults. False with Error when the file cannot be
// read or a value is unusable.
bool LoadIngestSettings(TIngestSettings& Settings, std::string& Error);
