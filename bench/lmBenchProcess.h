// Child programs of the benchmarks (reference servers, load generators): started with their output in a
// file, waited for.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

// Starts Args (the program found through PATH unless absolute) with standard output and error going to
// Output (appended to when Append is set, else replaced); 0 on failure.
inline pid_t Spawn(const std::vector<std::string>& Args, const std::string& Output, bool Append = false) {
  std::vector<char*> Argv;
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, Output.c_str(),
                                   O_WRONLY | O_CREAT | (Append ? O_APPEND : O_TRUNC), 0644);
  posix_spawn_file_actions_adddup2(&Actions, 1, 2);
  pid_t Pid = 0;
  const int Error = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  return Error == 0 ? Pid : 0;
}

// Whether something accepts connections on the loopback port Port.
inline bool Accepts(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  ::close(Fd);
  return Connected;
}

// The exit code of Pid once it ends; -1 when it did not exit normally.
inline int WaitExit(pid_t Pid) {
  int Status = 0;
  if (::waitpid(Pid, &Status, 0) != Pid) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Runs Args to the end; its exit code, -1 when it could not start or did not exit normally.
inline int RunProgram(const std::vector<std::string>& Args, const std::string& Output) {
  const pid_t Pid = Spawn(Args, Output);
  return Pid == 0 ? -1 : WaitExit(Pid);
}

// The environment variable Name, or Default when it is unset or empty.
inline std::string EnvOr(const char* Name, const std::string& Default) {
  const char* Value = std::getenv(Name);
  return Value != nullptr && *Value != '\0' ? Value : Default;
}

inline double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The P-th fraction (0..1) of Values, the nearest rank; 0 for no values.
inline double SamplePercentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t Index =
      std::min(Values.size() - 1, static_cast<size_t>(P * static_cast<double>(Values.size() - 1) + 0.5));
  return Values[Index];
}
