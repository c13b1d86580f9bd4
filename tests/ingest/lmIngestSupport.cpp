/*
 * Helpers that the ingest tests use to run ffmpeg, ffprobe and the ingest program as child
 * processes and to read back what they report. MakeMediaFile and ProbeVideo build command lines
 * for RunChildProcess; ProbeVideo parses ffprobe's key=value lines. RunIngestProgram runs the
 * program to its end and collects its lines. TIngestProcess instead spawns it in the background
 * with posix_spawn, sending its output to a file. It keeps only the pid, so Wait, Stop and Kill
 * all clear FPid once the child is reaped. TIngestSettingsFile points the environment at a
 * per-test config file and scratch folder for as long as it lives, so it must exist before any
 * program is started.
 */
#include "lmIngestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "qnChildProcess.h"
#include "qnSettings.h"
#include "qnTools.h"

extern char** environ;

bool MakeMediaFile(const std::string& FileName, int Width, int Height, int FrameRate, int FrameDiv,
                   double Seconds, bool Audio, const std::vector<std::string>& Args) {
  TChildRun Run;
  // The argument order is the test picture input, then the optional tone input, then -t, the
  // caller's codec options and the output last. For example, 640x480 at 30000/1001 gives
  // "testsrc=size=640x480:rate=30000/1001".
  Run.Args = {"ffmpeg",
              "-nostdin",
              "-v",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc=size=" + std::to_string(Width) + "x" + std::to_string(Height) +
                  ":rate=" + std::to_string(FrameRate) + "/" + std::to_string(FrameDiv)};
  if (Audio)
    Run.Args.insert(Run.Args.end(),
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2"});
  // std::to_string(2.0) gives "2.000000", which ffmpeg takes as seconds.
  Run.Args.insert(Run.Args.end(), {"-t", std::to_string(Seconds)});
  Run.Args.insert(Run.Args.end(), Args.begin(), Args.end());
  Run.Args.push_back(FileName);
  return RunChildProcess(Run).ExitCode == 0;
}

std::string IngestProgram() {
  // A non-empty LMVIDARC_BIN wins; an empty one falls back to the bin folder beside the module's
  // folder.
  if (const char* Bin = std::getenv("LMVIDARC_BIN"); Bin != nullptr && *Bin != '\0')
    return std::string(Bin) + "/lmVidarcIngest";
  return ModuleFolder() + "../bin/lmVidarcIngest";
}

TIngestRun RunIngestProgram(const std::vector<std::string>& Args) {
  TChildRun Run;
  Run.Args = {IngestProgram()};
  Run.Args.insert(Run.Args.end(), Args.begin(), Args.end());
  TIngestRun Result;
  // Each line the child prints is appended with a newline, so Output keeps the line order.
  Run.OnLine = [&Result](const std::string& Line) { Result.Output += Line + "\n"; };
  const TChildResult Child = RunChildProcess(Run);
  // A program that could not start gives -1, with the start error as its output.
  Result.ExitCode = Child.Started ? Child.ExitCode : -1;
  if (!Child.Started) Result.Output = Child.StartError;
  return Result;
}

std::string GUIDOfLine(const std::string& Output, size_t From) {
  const size_t At = Output.find("in as ", From);
  // "in as " is 6 characters and a GUID 36, so the bounds check keeps substr from returning a
  // short tail.
  if (At == std::string::npos || At + 6 + 36 > Output.size()) return {};
  const std::string GUID = Output.substr(At + 6, 36);
  return IsWellFormedGUID(GUID, false) ? GUID : std::string();
}

std::string UpperHex(std::string Text) {
  for (char& C : Text) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Text;
}

// An empty config file is written before LMVIDARC_CONFIG points at it, so Set can load it and a
// program always finds the file.
TIngestSettingsFile::TIngestSettingsFile(const TTempDir& Dir) : FPath(Dir.File("lmvidarc.conf")) {
  WriteWholeFile(FPath, "");
  ::setenv("LMVIDARC_CONFIG", FPath.c_str(), 1);
  // The old TMPDIR is saved for the destructor. TMPDIR is then moved to Dir/tmp.
  const char* Old = std::getenv("TMPDIR");
  FOldTemp = Old != nullptr ? Old : "";
  const std::string Scratch = Dir.File("tmp");
  ::mkdir(Scratch.c_str(), 0700);
  ::setenv("TMPDIR", Scratch.c_str(), 1);
}

TIngestSettingsFile::~TIngestSettingsFile() {
  ::unsetenv("LMVIDARC_CONFIG");
  // An old TMPDIR that was empty or unset is restored as unset.
  if (FOldTemp.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", FOldTemp.c_str(), 1);
}

// Load, write and save, so keys set earlier in the test survive each later Set.
void TIngestSettingsFile::Set(const std::string& Key, const std::string& Value) {
  TSettingsFile File(FPath);
  File.Load();
  File.WriteString("Quillon\\lmVidarcIngest", Key, Value);
  File.Save();
}

TProbedStream ProbeVideo(const std::string& FileName) {
  TChildRun Run;
  Run.Args = {"ffprobe",
              "-v",
              "error",
              "-select_streams",
              "v:0",
              "-show_entries",
              "stream=codec_name,width:format=format_name",
              "-of",
              "default=noprint_wrappers=1",
              FileName};
  TProbedStream Result;
  Run.JoinErrors = false;
  // Only lines with a '=' count; a field ffprobe does not print keeps its default ("" or 0).
  Run.OnLine = [&Result](const std::string& Line) {
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) return;
    const std::string Key = Line.substr(0, Eq), Value = Line.substr(Eq + 1);
    if (Key == "codec_name") Result.Codec = Value;
    if (Key == "width") Result.Width = std::atoi(Value.c_str());
    if (Key == "format_name") Result.Format = Value;
  };
  RunChildProcess(Run);
  return Result;
}

bool TIngestProcess::Start(const std::vector<std::string>& Args) {
  std::vector<std::string> All = {IngestProgram()};
  All.insert(All.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  // Argv points into the strings of All, which must outlive the posix_spawn call.
  for (std::string& Arg : All) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // Stdin reads /dev/null. Stdout is appended to the output file, and stderr is a duplicate of it,
  // so both streams land in one file in order.
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, FOutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&Actions, 1, 2);
  pid_t Pid = 0;
  // posix_spawn takes Argv[0] as a path without searching PATH, and passes this process's
  // environment, including the settings variables.
  const int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) return false;
  FPid = Pid;
  return true;
}

int TIngestProcess::Wait(int TimeoutMs) {
  if (FPid == 0) return -1;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    int Status = 0;
    // WNOHANG polling every 20 ms lets the deadline be checked between polls.
    if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
      FPid = 0;
      // A process ended by a signal gives 128 plus the signal number, e.g. 137 for SIGKILL.
      return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    // On timeout FPid stays set, so a later Kill or the destructor still reaps the process.
    if (std::chrono::steady_clock::now() > Deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TIngestProcess::Kill() {
  if (FPid == 0) return;
  ::kill(FPid, SIGKILL);
  int Status = 0;
  ::waitpid(FPid, &Status, 0);
  FPid = 0;
}

int TIngestProcess::Stop(int TimeoutMs) {
  if (FPid == 0) return -1;
  ::kill(FPid, SIGTERM);
  const int Code = Wait(TimeoutMs);
  // Wait leaves FPid set only on timeout, so the process is killed and -1 returned.
  if (FPid != 0) Kill();
  return Code;
}

size_t CountOf(const std::string& Text, const std::string& Part) {
  size_t Count = 0;
  // Matches are counted without overlap, since the search resumes after each match: "aa" occurs
  // once in "aaa".
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) ++Count;
  return Count;
}

bool TIngestProcess::WaitForOutput(const std::string& Text, size_t Count, int TimeoutMs) const {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  // The output file is reread on every 50 ms poll, since the child keeps appending to it.
  while (CountOf(Output(), Text) < Count) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
