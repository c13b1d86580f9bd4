// Logins per second with 64 browsers connecting at once, and what idle connections cost the server process:
// threads and resident memory with 500 logged-in connections that send nothing.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lmSecrets.h"
#include "qnSocket.h"
#include "qnXMLClientServer.h"

extern char** environ;

namespace {

// VmRSS in KiB and Threads of a process, from /proc.
void ProcessFigures(pid_t Pid, long& RssKiB, long& Threads) {
  // Each key in the status file is followed by its value, so reading whitespace-separated tokens
  // and pulling the next number after a matching key is enough.
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Key;
  // Both figures stay 0 when the file cannot be opened, for example after the process has exited,
  // because the loop never runs.
  RssKiB = Threads = 0;
  while (Status >> Key) {
    if (Key == "VmRSS:") Status >> RssKiB;
    if (Key == "Threads:") Status >> Threads;
  }
}

// A browser connection: waits for "serverinfo", answers the handshake, waits for the login reply. The
// "serverinfo" packet may arrive before anyone waits for it, so it is caught by the packet event.
struct TBrowser {
  std::shared_ptr<TXMLClient> Client = std::make_shared<TXMLClient>();
  std::mutex Lock;
  std::condition_variable Wake;
  std::string UID;  // guarded by Lock
};

// Returns the logged-in browser, or nullptr when the connect fails, no "serverinfo" arrives within
// 10 s, the login cannot be sent or gets no reply, or the reply's "success" is not true. The
// returned pointer keeps the connection open until the caller closes it.
std::shared_ptr<TBrowser> LoginBrowser(uint16_t Port) {
  auto Browser = std::make_shared<TBrowser>();
  TBrowser* B = Browser.get();
  // The callback only records the UID under Lock and wakes the waiter. Setting it from the packet
  // event means a "serverinfo" that arrives before the wait begins is not lost.
  B->Client->OnPacket = [B](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    if (Packet.PacketType() != "serverinfo") return;
    Packet.Data().SetRoot();
    std::lock_guard Guard(B->Lock);
    B->UID = Packet.Data().TextByName("uid").AsWideString("");
    B->Wake.notify_all();
  };
  if (!B->Client->ConnectTo("127.0.0.1", Port)) return nullptr;
  std::string UID;
  {
    std::unique_lock Guard(B->Lock);
    // The predicate checks for a UID that was set before waiting began and rejects spurious
    // wakeups; after 10 s without one, UID stays empty.
    B->Wake.wait_for(Guard, std::chrono::seconds(10), [B] { return !B->UID.empty(); });
    UID = B->UID;
  }
  if (UID.empty()) return nullptr;
  // The login carries the answer HandshakeAnswer computes from the UID the server sent.
  auto Login = TXMLClient::CreatePacket("login", HandshakeAnswer(UID));
  Login->Data().WriteElement("type", "browser");
  std::unique_ptr<TXMLPacket> Reply;
  // SendPacket blocks for up to 10 s until a "msg" reply lands in Reply; a send failure and a
  // missing reply both end the attempt.
  if (!B->Client->SendPacket(std::move(Login),
                             {.Reply = &Reply, .ReplyType = "msg", .ReplyTimeoutMs = 10000}) ||
      !Reply)
    return nullptr;
  Reply->Data().SetRoot();
  return Reply->Data().TextByName("success").AsBool(false) ? Browser : nullptr;
}

}  // namespace

int main() {
  // The soft limit on open files is raised to the hard limit so this process can hold 500 idle
  // sockets at once.
  rlimit Files{};
  getrlimit(RLIMIT_NOFILE, &Files);
  Files.rlim_cur = Files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &Files);

  char Template[] = "/tmp/lmvbench-login-XXXXXX";
  const std::string Dir = mkdtemp(Template);
  // These variables go to the spawned server through environ, so its config and appdata live
  // inside the temporary folder.
  setenv("LMVIDARC_CONFIG", (Dir + "/none.conf").c_str(), 1);
  setenv("LMVIDARC_APPDATA", (Dir + "/appdata/").c_str(), 1);
  const uint16_t Port = FindFreeTCPPort();
  const std::string Program = std::string(LMV_BIN_DIR) + "/lmVidarc";
  const std::string DataArg = "DATADIR:" + Dir + "/data";
  const std::string PortArg = "SERVERPORT:" + std::to_string(Port);
  char* Args[] = {const_cast<char*>(Program.c_str()), const_cast<char*>("-noservice"),
                  const_cast<char*>(DataArg.c_str()), const_cast<char*>(PortArg.c_str()), nullptr};
  pid_t Server = 0;
  if (posix_spawn(&Server, Program.c_str(), nullptr, nullptr, Args, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", Program.c_str());
    return 1;
  }
  // The first start creates the catalogue; wait until the port answers.
  std::shared_ptr<TBrowser> Probe;
  // Up to 300 tries 100 ms apart, plus each try's own timeouts, while the first start builds the
  // catalogue.
  for (int Try = 0; Try < 300 && !Probe; ++Try) {
    Probe = LoginBrowser(Port);
    if (!Probe) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!Probe) {
    std::fprintf(stderr, "the server did not come up\n");
    kill(Server, SIGTERM);
    return 1;
  }
  // The probe connection is closed so it is not counted among the idle connections.
  Probe->Client->Close();

  // 64 browsers connect and log in at once, ten rounds.
  constexpr int Parallel = 64, Rounds = 10;
  std::atomic<int> Good{0};
  const auto Start = std::chrono::steady_clock::now();
  for (int Round = 0; Round < Rounds; ++Round) {
    std::vector<std::thread> Threads;
    for (int I = 0; I < Parallel; ++I) {
      // The threads capture Port and Good by reference; both outlive the threads because every
      // round joins its threads before the next begins.
      Threads.emplace_back([&] {
        if (auto Client = LoginBrowser(Port)) {
          ++Good;
          Client->Client->Close();
        }
      });
    }
    for (auto& T : Threads) T.join();
  }
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  // Only successful logins count: for example, 640 logins in 2.0 s give 320 logins per second.
  std::printf("login: logins=%d of %d in %.2f s, logins_per_s=%.0f\n", Good.load(), Parallel * Rounds,
              Seconds, Good / Seconds);

  // The pause lets the server finish the closed connections before the baseline figures are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long RssBefore = 0, ThreadsBefore = 0;
  ProcessFigures(Server, RssBefore, ThreadsBefore);
  constexpr int Idle = 500;
  std::vector<std::shared_ptr<TBrowser>> Clients;
  for (int I = 0; I < Idle; ++I) {
    if (auto Client = LoginBrowser(Port)) Clients.push_back(std::move(Client));
  }
  // The pause gives the server time to settle after the last login before the second reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long RssAfter = 0, ThreadsAfter = 0;
  ProcessFigures(Server, RssAfter, ThreadsAfter);
  const int Connected = static_cast<int>(Clients.size());
  // Extra server threads per connection: for example, going from 20 to 520 threads over 500
  // connections gives 1.0.
  std::printf("login: idle connections=%d, server threads %ld -> %ld (%.1f per connection)\n", Connected,
              ThreadsBefore, ThreadsAfter,
              Connected > 0 ? double(ThreadsAfter - ThreadsBefore) / Connected : 0.0);
  // VmRSS is in KiB, so dividing by 1024 gives MiB, and the difference per connection stays in
  // KiB.
  std::printf("login: server resident %.1f MiB -> %.1f MiB (%.1f KiB per idle connection)\n",
              RssBefore / 1024.0, RssAfter / 1024.0,
              Connected > 0 ? double(RssAfter - RssBefore) / Connected : 0.0);

  for (auto& Browser : Clients) Browser->Client->Close();
  Clients.clear();
  kill(Server, SIGTERM);
  int Status = 0;
  // The server is reaped before its folder is deleted, so the removal does not run under a live
  // server.
  waitpid(Server, &Status, 0);
  std::string Remove = "rm -rf '" + Dir + "'";
  (void)std::system(Remove.c_str());
  std::printf("login: idle500_rss_mib=%.1f (goal < 100)\n", RssAfter / 1024.0);
  // The exit status is 1 when any of the 500 idle logins failed.
  return Connected == Idle ? 0 : 1;
}
