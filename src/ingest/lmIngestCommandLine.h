// The program's command line: files given on it, or a watch folder.
#pragma once

#include <string>
#include <vector>

#include "lmIngestJob.h"
#include "lmIngestSettings.h"

// Exit codes: every file went in; at least one did not; the arguments or settings were unusable.
enum TIngestExitCode { iecSuccess = 0, iecFailed = 1, iecBadArguments = 2 };

struct TIngestCommandLine {
  TIngestSettings Settings;  // as the settings file gives them; Options below override them
  TIngestOptions Options;
  TIngestNames Names;  // --name, --recall-id (only with a single file), --project
  std::vector<std::string> Files;
  std::string WatchFolder;
  bool Help = false;
};

// Fills Line from the machine-wide settings (section [Quillon\lmVidarcIngest]) and then the arguments after
// the program name, which override them. False with Error for an unknown option, a missing value, a bad
// number or neither files nor a watch folder.
bool ParseIngestCommandLine(const std::vector<std::string>& Args, TIngestCommandLine& Line,
                            std::string& Error);

// "HOST[:PORT]" into its parts; false when the port is not a number from 1 to 65535.
bool ParseServerAddress(const std::string& Text, std::string& Host, uint16_t& Port);

extern const char* const IngestUsage;

// Runs the program; returns its exit code.
int RunIngest(const std::vector<std::string>& Args);
