/*
 * Starts the program named by Args through posix_spawn, with no shell, standard input on
 * /dev/null, standard output and (unless joined) standard error on pipes, and a process group of
 * its own. It then polls the pipes until both reach end of file: output bytes are split into lines
 * for OnLine, error bytes into lines collected in ErrorText. ShouldStop is asked every round and
 * once more at the end, and a true answer kills the whole group. Last it reaps the child and turns
 * its wait status into ExitCode.
 */
#include "qnChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Handed to the spawn calls so the child inherits the caller's environment.
extern char** environ;

namespace {

// A line longer than this (no line end in sight) is handled in pieces, so output without line ends cannot
// make the buffer grow without limit.
constexpr size_t MaxLine = 64 * 1024;
// When ErrorText grows past this, its oldest bytes are dropped, so it holds the latest error
// output.
constexpr size_t MaxErrorText = 64 * 1024;

// Splits one pipe's bytes into lines.
struct TLineReader {
  std::string Line;
  // CR and LF both end a line, and empty lines are never reported, so CR LF yields one line and
  // progress output that rewrites its line with CR yields one line per update.
  void Feed(const char* Bytes, size_t Count, const std::function<void(const std::string&)>& OnLine) {
    for (size_t I = 0; I < Count; ++I) {
      const char C = Bytes[I];
      if (C == '\n' || C == '\r') {
        if (!Line.empty() && OnLine) OnLine(Line);
        Line.clear();
      } else if (Line.size() < MaxLine) {
        Line.push_back(C);
      }
    }
  }
  // Reports a last line that had no line end when the pipe closed.
  void Finish(const std::function<void(const std::string&)>& OnLine) {
    if (!Line.empty() && OnLine) OnLine(Line);
    Line.clear();
  }
};

class TPipe {
 public:
  // O_CLOEXEC keeps the pipe ends out of the child; it only gets the copies that dup2 puts on
  // descriptors 1 and 2.
  TPipe() { FOk = ::pipe2(FEnds, O_CLOEXEC) == 0; }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  bool Ok() const { return FOk; }
  int Read() const { return FEnds[0]; }
  int Write() const { return FEnds[1]; }
  void CloseRead() { Close(FEnds[0]); }
  void CloseWrite() { Close(FEnds[1]); }

 private:
  // Setting -1 makes a second close a no-op, so the destructor may follow an explicit CloseRead or
  // CloseWrite.
  static void Close(int& Fd) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  int FEnds[2] = {-1, -1};
  bool FOk = false;
};

}  // namespace

TChildResult RunChildProcess(const TChildRun& Run) {
  TChildResult Result;
  if (Run.Args.empty()) {
    Result.ExitCode = EINVAL;
    Result.StartError = "no program named";
    return Result;
  }
  // A private copy, because argv needs non-const char pointers into strings that live until the
  // spawn.
  std::vector<std::string> Args = Run.Args;
  std::vector<char*> Argv;
  for (std::string& Arg : Args) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);

  TPipe Out, Err;
  // The error pipe is only needed when standard error is kept apart.
  if (!Out.Ok() || (!Run.JoinErrors && !Err.Ok())) {
    Result.ExitCode = errno;
    Result.StartError = std::string("no pipe for ") + Args[0] + ": " + std::strerror(errno);
    return Result;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Out.Write(), 1);
  posix_spawn_file_actions_adddup2(&Actions, Run.JoinErrors ? Out.Write() : Err.Write(), 2);
  posix_spawnattr_t Attributes;
  posix_spawnattr_init(&Attributes);
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what kill(-Child, ...) addresses.
  posix_spawnattr_setpgroup(&Attributes, 0);
  pid_t Child = 0;
  const int SpawnError = Args[0].find('/') == std::string::npos
                             ? posix_spawnp(&Child, Argv[0], &Actions, &Attributes, Argv.data(), environ)
                             : posix_spawn(&Child, Argv[0], &Actions, &Attributes, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attributes);
  // The parent must drop its write ends, or read would never see end of file while the parent
  // still holds a writer.
  Out.CloseWrite();
  Err.CloseWrite();
  if (SpawnError != 0) {
    Result.ExitCode = SpawnError;
    Result.StartError = Args[0] + " could not be started: " + std::strerror(SpawnError);
    return Result;
  }
  Result.Started = true;

  TLineReader OutLines;
  const auto KeepError = [&Result](const std::string& Line) {
    Result.ErrorText += Line + "\n";
    if (Result.ErrorText.size() > MaxErrorText)
      Result.ErrorText.erase(0, Result.ErrorText.size() - MaxErrorText);
  };
  TLineReader ErrLines;
  // When errors are joined the error pipe is never polled.
  bool OutOpen = true, ErrOpen = !Run.JoinErrors;
  char Buffer[4096];
  while (OutOpen || ErrOpen) {
    if (Run.ShouldStop && Run.ShouldStop()) {
      ::kill(-Child, SIGKILL);
      Result.Stopped = true;
      break;  // whatever is still buffered in the pipes is of no interest now
    }
    // The wait is bounded so that a stop also reaches a child that prints nothing.
    pollfd Polls[2] = {{OutOpen ? Out.Read() : -1, POLLIN, 0}, {ErrOpen ? Err.Read() : -1, POLLIN, 0}};
    const int Ready = ::poll(Polls, 2, 100);
    if (Ready < 0 && errno != EINTR) break;
    if (Ready <= 0) continue;
    for (int I = 0; I < 2; ++I) {
      if (Polls[I].fd < 0 || Polls[I].revents == 0) continue;
      const ssize_t Got = ::read(Polls[I].fd, Buffer, sizeof(Buffer));
      if (Got < 0 && errno == EINTR) continue;
      // Zero bytes is end of file (the child closed its end); an error other than EINTR is treated
      // the same.
      if (Got <= 0) {
        (I == 0 ? OutOpen : ErrOpen) = false;
        continue;
      }
      if (I == 0)
        OutLines.Feed(Buffer, static_cast<size_t>(Got), Run.OnLine);
      else
        ErrLines.Feed(Buffer, static_cast<size_t>(Got), KeepError);
    }
  }
  OutLines.Finish(Run.OnLine);
  ErrLines.Finish(KeepError);
  Out.CloseRead();
  Err.CloseRead();
  // Covers a child that closed its output but is still running when a stop is asked, so waitpid
  // below does not wait for it.
  if (!Result.Stopped && Run.ShouldStop && Run.ShouldStop()) {
    ::kill(-Child, SIGKILL);
    Result.Stopped = true;
  }
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137; any other status gives 1.
  if (WIFEXITED(Status))
    Result.ExitCode = WEXITSTATUS(Status);
  else
    Result.ExitCode = WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : 1;
  return Result;
}
