// Runs an outside program (ffmpeg, ffprobe) as a child process and reads what it prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

// How a child is run. The program is started with an argument vector, never through a shell, so no file
// name can add options or commands; its standard input is /dev/null; it gets a process group of its own, so
// that stopping it also ends whatever it started.
struct TChildRun {
  // Args[0] is a program name (looked up on PATH) or a path (a name with '/').
  std::vector<std::string> Args;
  // Standard error joined into the output lines; when false it is kept apart in TChildResult::ErrorText.
  bool JoinErrors = true;
  // Called on the calling thread for every output line, without its end (a line ends at LF or CR).
  std::function<void(const std::string& Line)> OnLine;
  // Asked at least every 100 ms and after every read; true kills the child.
  std::function<bool()> ShouldStop;
};

struct TChildResult {
  bool Started = false;
  bool Stopped = false;  // ShouldStop ended it
  // The child's exit code; 128 + the signal when a signal ended it; the error number when it did not start.
  int ExitCode = 0;
  std::string StartError;  // why it did not start
  std::string ErrorText;   // its standard error when not joined (at most the last 64 KiB)
};

// Runs the child to its end; thread-safe (nothing is shared between calls).
TChildResult RunChildProcess(const TChildRun& Run);
