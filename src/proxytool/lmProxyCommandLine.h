// The proxy generator without a window, for servers that have no display:
//   lmVidarcProxyTool --storage DIR [--threads N] [--force] [--ffmpeg PATH]
#pragma once

#include <iosfwd>
#include <string>

struct TProxyCommandLine {
  std::string Storage;  // the storage folder (its Clips folder is walked)
  int Threads = 4;      // transcodes at once
  bool Force = false;   // regenerate proxies that already exist
  std::string FFmpeg;   // ffmpeg's path; empty: "ffmpeg" on PATH
};

// Reads the arguments. Wanted tells whether they ask for the command-line mode (any argument does); false
// with Error (a usage text) when they are wrong or --help was given.
bool ParseProxyCommandLine(int Argc, char** Argv, TProxyCommandLine& Options, bool& Wanted,
                           std::string& Error);

// Makes the missing proxies: one line per finished file on Out, then a summary. Returns 0 when every file
// got its proxy, 1 when one failed, 2 when the storage folder has no Clips folder, 130 when interrupted
// (SIGINT or SIGTERM stop the running transcodes and delete their temporary files).
int RunProxyCommandLine(const TProxyCommandLine& Options, std::ostream& Out, std::ostream& Err);
