/*
 * Provides temporary folders, whole-file reads and writes, child processes tied to the test
 * process, and loopback sockets on system-chosen ports. SpawnTiedChild prepares arguments,
 * environment and descriptors, hands the fork to a single long-lived launcher thread and waits for
 * the pid. The child asks for SIGKILL when that thread ends and reports a failed exec through a
 * close-on-exec pipe, which lets the parent tell a started program from one that could not run.
 * BindLoopback binds to port 0 and returns the port the system gave.
 */
#include "lmvTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed on as the child's environment when no Env is given.
extern char** environ;

TTempDir::TTempDir() {
  // mkdtemp replaces XXXXXX and creates the folder under a unique name, so concurrent tests get
  // separate folders.
  std::string Pattern = (std::filesystem::temp_directory_path() / "lmvtest-XXXXXX").string();
  if (::mkdtemp(Pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  FPath = Pattern;
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  // Removal errors are ignored, as a destructor cannot report them.
  std::filesystem::remove_all(FPath, Ignored);
}

std::string ReadWholeFile(const std::string& FileName) {
  // A missing or unreadable file gives an empty string, the same as an empty file.
  std::ifstream In(FileName, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

bool WriteWholeFile(const std::string& FileName, const std::string& Bytes) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // False when opening or writing failed; an existing file is truncated first.
  return static_cast<bool>(Out);
}

namespace {

// The one thread that starts tied children; it is never joined, so that it outlives every child it started.
class TChildLauncher {
 public:
  // Made on first use and never freed, so no destructor at exit can free members the detached
  // thread still uses.
  static TChildLauncher& Instance() {
    static TChildLauncher* Launcher = new TChildLauncher;  // never destroyed: see above
    return *Launcher;
  }

  // Runs Job on the launcher thread and returns its result.
  pid_t Run(std::function<pid_t()> Job) {
    // FCallLock lets one caller at a time in, so no second Run can replace FJob or read another
    // job's FResult; FLock is released while waiting.
    std::lock_guard Call(FCallLock);
    std::unique_lock Guard(FLock);
    FJob = std::move(Job);
    FDone = false;
    FWake.notify_all();
    // FDone was reset above, so only completion of this job ends the wait.
    FWake.wait(Guard, [&] { return FDone; });
    return FResult;
  }

 private:
  TChildLauncher() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock Guard(FLock);
    for (;;) {
      // The job is moved out and run without FLock, then its result is published and Run woken.
      FWake.wait(Guard, [&] { return static_cast<bool>(FJob); });
      std::function<pid_t()> Job = std::move(FJob);
      FJob = nullptr;
      Guard.unlock();
      const pid_t Result = Job();
      Guard.lock();
      FResult = Result;
      FDone = true;
      FWake.notify_all();
    }
  }

  std::mutex FCallLock;  // one request at a time
  std::mutex FLock;
  std::condition_variable FWake;
  std::function<pid_t()> FJob;  // guarded by FLock
  bool FDone = false;           // guarded by FLock
  pid_t FResult = 0;            // guarded by FLock
};

}  // namespace

pid_t SpawnTiedChild(const std::vector<std::string>& Args, const std::vector<std::string>* Env,
                     const std::string& OutputFile, std::string& Error) {
  if (Args.empty()) {
    Error = "no program to start";
    return 0;
  }
  // Everything the child needs is made before the fork: between fork and exec only system calls are safe.
  std::vector<char*> Argv, Envp;
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  if (Env != nullptr) {
    for (const std::string& Var : *Env) Envp.push_back(const_cast<char*>(Var.c_str()));
    Envp.push_back(nullptr);
  }
  // With Env null the child inherits this process's environment.
  char* const* Environment = Env != nullptr ? Envp.data() : environ;
  // O_APPEND lets several starts add to one output file; O_CLOEXEC keeps these descriptors from
  // other children, and dup2 gives the child its copies without the flag.
  const int Out = ::open(OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Out < 0) {
    Error = "cannot open " + OutputFile + ": " + std::strerror(errno);
    return 0;
  }
  const int Null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int Report[2];  // the exec's error, if it fails; closed by a successful exec
  if (Null < 0 || ::pipe2(Report, O_CLOEXEC) != 0) {
    Error = std::string("cannot prepare the child: ") + std::strerror(errno);
    ::close(Out);
    if (Null >= 0) ::close(Null);
    return 0;
  }
  // Taken here, because inside the job getpid would be the child's own pid.
  const pid_t Parent = ::getpid();
  // The fork runs on the launcher thread because PR_SET_PDEATHSIG fires when the thread that
  // forked the child ends, and that thread is never joined.
  const pid_t Pid = TChildLauncher::Instance().Run([&]() -> pid_t {
    const pid_t Child = ::fork();
    // In the parent the job returns the child's pid, or -1 when fork failed.
    if (Child != 0) return Child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != Parent) ::_exit(127);  // the test ended before the signal was armed
    ::dup2(Null, 0);
    ::dup2(Out, 1);
    ::dup2(Out, 2);
    // Ignored signals and the blocked-signal mask carry over through fork and exec, so SIGTERM and
    // SIGINT are reset to default and the mask cleared.
    struct sigaction Default {};
    Default.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &Default, nullptr);
    ::sigaction(SIGINT, &Default, nullptr);
    sigset_t Empty;
    sigemptyset(&Empty);
    ::sigprocmask(SIG_SETMASK, &Empty, nullptr);
    ::execve(Argv[0], Argv.data(), Environment);
    // The child sends its errno, such as ENOENT for a missing program, and leaves with _exit so
    // none of the parent's exit handlers or copied buffers run.
    const int Code = errno;
    [[maybe_unused]] const ssize_t Ignored = ::write(Report[1], &Code, sizeof Code);
    ::_exit(127);
  });
  ::close(Report[1]);
  ::close(Out);
  ::close(Null);
  if (Pid < 0) {
    Error = std::string("cannot fork: ") + std::strerror(errno);
    ::close(Report[0]);
    return 0;
  }
  // read returns 0 once exec closes the child's write end, or the errno the child wrote; the
  // parent's own write end was closed above, without which end of file could not come.
  int Code = 0;
  ssize_t Got;
  do {
    Got = ::read(Report[0], &Code, sizeof Code);
  } while (Got < 0 && errno == EINTR);
  ::close(Report[0]);
  // A whole errno means exec failed: the child is reaped so that no zombie remains, and 0 is
  // returned.
  if (Got == static_cast<ssize_t>(sizeof Code)) {
    ::waitpid(Pid, nullptr, 0);
    Error = "cannot start " + Args[0] + ": " + std::strerror(Code);
    return 0;
  }
  return Pid;
}

int BindLoopback(int Type, uint16_t& Port, int ReceiveBuffer) {
  // SOCK_CLOEXEC keeps the socket out of programs that children start with exec.
  const int Socket = ::socket(AF_INET, Type | SOCK_CLOEXEC, 0);
  if (Socket < 0) return -1;
  // Set before listen so that accepted connections inherit the buffer size.
  if (ReceiveBuffer > 0) ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof(ReceiveBuffer));
  sockaddr_in Address{};
  // Port 0 in Address lets the system choose a free port, which getsockname then reads back.
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  // Only stream sockets listen; datagram sockets are just bound. Any failure closes the socket and
  // returns -1 with Port unchanged.
  if (::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
      ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
      (Type == SOCK_STREAM && ::listen(Socket, 16) != 0)) {
    ::close(Socket);
    return -1;
  }
  Port = ntohs(Address.sin_port);
  return Socket;
}
