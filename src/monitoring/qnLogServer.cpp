/*
 * Forwards log messages to a syslog server without making the logging threads wait.
 * TSysLogForwarder::Forward puts each message in a bounded queue under FLock. The forwarder's own
 * thread (Run) takes messages one at a time, fills a copy of FTemplate and hands it to
 * TSysLogClient, which formats it with TSysLogMessage::ToSysLog and sends it over UDP or
 * non-blocking TCP with a time limit. On failure the client closes its socket, and Run tries to
 * reconnect at most once every FRetryMs; FAbort, shared with the client, cuts waits short when the
 * forwarder is destroyed.
 */
#include "qnLogServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "qnSettings.h"
#include "qnTools.h"

namespace {

// The local wall-clock fields of Value as the same instant in UTC.
TDateTime LocalToUTC(const TDateTime& Value) {
  std::tm Local{};
  Local.tm_year = Value.Year - 1900;
  Local.tm_mon = Value.Month - 1;
  Local.tm_mday = Value.Day;
  Local.tm_hour = Value.Hour;
  Local.tm_min = Value.Minute;
  Local.tm_sec = Value.Second;
  // -1 lets mktime work out whether daylight saving applies; if mktime fails, the local fields are
  // returned as they are.
  Local.tm_isdst = -1;
  const std::time_t Seconds = std::mktime(&Local);
  if (Seconds == static_cast<std::time_t>(-1)) return Value;
  return TDateTime::FromUnixMs(static_cast<int64_t>(Seconds) * 1000 + Value.MilliSecond);
}

bool ParsePort(const std::string& Text, uint16_t& Port) {
  // Five digits at most, so Value stays at 99999 or below and cannot overflow; "00080" passes as
  // 80, while "0" and "65536" fail the range check.
  if (Text.empty() || Text.size() > 5) return false;
  int Value = 0;
  for (const char C : Text) {
    if (!std::isdigit(static_cast<unsigned char>(C))) return false;
    Value = Value * 10 + (C - '0');
  }
  if (Value < 1 || Value > 65535) return false;
  Port = static_cast<uint16_t>(Value);
  return true;
}

}  // namespace

// The host name is cut to 255 characters, the longest HOSTNAME that RFC 5424 allows.
TSysLogMessage::TSysLogMessage()
    : FHostName(DNSHostName().substr(0, 255)),
      FProcessName(ModuleFileName()),
      FProccessID(std::to_string(::getpid())) {}

std::string TSysLogMessage::ToSysLog() const {
  const std::string Time = FormatDateTime("yyyy-mm-dd", LocalToUTC(FTimeStamp)) + "T" +
                           FormatDateTime("hh:nn:ss.zzz", LocalToUTC(FTimeStamp)) + "Z";
  // PRI is facility * 8 + severity: with the default facility 16 and a level whose number is 6,
  // this gives "<134>".
  return "<" + std::to_string(FFacility * 8 + static_cast<int>(FSeverity)) + ">" + std::to_string(FVersion) +
         " " + Time + " " + (FHostName.empty() ? "-" : FHostName) + " " +
         (FProcessName.empty() ? "-" : FProcessName) + " " + FProccessID + " " + FMessageID + " - " + FMessage;
}

TSysLogClient::~TSysLogClient() { Close(); }

void TSysLogClient::Close() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

// FHost is already in network byte order, so it goes straight into s_addr; before any resolution
// it prints as 0.0.0.0.
std::string TSysLogClient::Target() const {
  in_addr Address{};
  Address.s_addr = FHost;
  char Text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &Address, Text, sizeof Text);
  return std::string(Text) + ":" + std::to_string(FPort) + (FTCP ? " (TCP)" : " (UDP)");
}

bool TSysLogClient::WaitFor(short Events, std::chrono::steady_clock::time_point Deadline) const {
  for (;;) {
    if (FAbort != nullptr && FAbort->load()) return false;
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now())
            .count();
    if (Left <= 0) return false;
    pollfd Poll{FSocket, Events, 0};
    // Short slices, so that an abort request is seen soon.
    const int Ready = ::poll(&Poll, 1, static_cast<int>(std::min<int64_t>(Left, 50)));
    if (Ready < 0 && errno != EINTR) return false;
    // Ready == 0 is a slice that timed out, and the loop goes back to check the abort flag and the
    // deadline; EINTR also loops.
    if (Ready > 0) return (Poll.revents & (POLLERR | POLLNVAL)) == 0 || (Poll.revents & Events) != 0;
  }
}

bool TSysLogClient::ConnectToHost(const std::string& Host, uint16_t Port, bool TCP) {
  // Closing first means a second call does not leak the old socket; FResolved stays false until
  // resolution succeeds, so Reconnect refuses to use a stale address.
  Close();
  FTCP = TCP;
  FPort = Port;
  FResolved = false;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = TCP ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* Found = nullptr;
  if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) return false;
  // Only the first IPv4 result is used.
  FHost = reinterpret_cast<sockaddr_in*>(Found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(Found);
  FResolved = true;
  if (!TCP) {
    // UDP needs no connect: each WriteToServer names the address in sendto.
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return FSocket >= 0;
  }
  return Reconnect();
}

bool TSysLogClient::Reconnect() {
  // On UDP this returns true for the socket ConnectToHost made; a UDP client whose socket creation
  // failed never gets another one here.
  if (FSocket >= 0) return true;
  if (!FResolved || !FTCP) return false;
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FSocket < 0) return false;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(FPort);
  Address.sin_addr.s_addr = FHost;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTimeoutMs);
  if (::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
    int Error = errno;
    // If the wait times out or is aborted, Error stays EINPROGRESS, which is non-zero, so the
    // socket is closed below.
    if (Error == EINPROGRESS && WaitFor(POLLOUT, Deadline)) {
      socklen_t Length = sizeof(Error);
      if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) Error = errno;
    }
    if (Error != 0) {
      Close();
      return false;
    }
  }
  return true;
}

bool TSysLogClient::WriteToServer(const TSysLogMessage& Message, bool ConvertToSysLog) {
  if (FSocket < 0) return false;
  const std::string Bytes = ConvertToSysLog ? Message.ToSysLog() : Message.FMessage;
  if (!FTCP) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(FPort);
    Address.sin_addr.s_addr = FHost;
    // A datagram counts as sent only when all of its bytes went out in one sendto; MSG_NOSIGNAL
    // prevents SIGPIPE.
    return ::sendto(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Address),
                    sizeof(Address)) == static_cast<ssize_t>(Bytes.size());
  }
  // One deadline covers the whole message, not each partial send.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTimeoutMs);
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t Sent =
        ::send(FSocket, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent > 0) {
      Done += static_cast<size_t>(Sent);
      continue;
    }
    // A send that returns 0, any other error, or a wait that timed out or was aborted ends in
    // Close.
    if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && WaitFor(POLLOUT, Deadline))
      continue;
    Close();
    return false;
  }
  return true;
}

TSysLogForwarder::TSysLogForwarder(std::unique_ptr<TSysLogClient> Client, size_t MaxQueued, int RetryMs)
    : FMaxQueued(std::max<size_t>(MaxQueued, 1)), FRetryMs(std::max(RetryMs, 1)), FClient(std::move(Client)) {
  // The abort flag is installed before the thread starts, so the client never runs without it.
  FClient->SetAbortFlag(&FAbort);
  FThread = std::thread([this] { Run(); });
}

TSysLogForwarder::~TSysLogForwarder() {
  {
    TLockGuard Guard(FLock);
    // Set under FLock so that Run, waiting on FWake, cannot miss it between checking the flag and
    // going to sleep.
    FStop = true;
  }
  // A send or connect under way ends now; what is still queued goes out only as far as the socket takes it
  // without waiting.
  FAbort = true;
  FWake.notify_all();
  FThread.join();
}

void TSysLogForwarder::Forward(const TDateTime& TimeStamp, TInfoLevel Level, const std::string& Msg) {
  {
    TLockGuard Guard(FLock);
    // When the queue is full, the newest message is the one dropped; the ones already queued keep
    // their places.
    if (FQueue.size() >= FMaxQueued) {
      ++FDropped;
      return;
    }
    FQueue.push_back({TimeStamp, Level, Msg});
  }
  // Notified after the lock is released, so the woken thread does not block on FLock at once.
  FWake.notify_one();
}

bool TSysLogForwarder::Send(const TItem& Item) {
  // The copy keeps the host, program and process ID taken when the forwarder was built.
  TSysLogMessage Message = FTemplate;
  Message.FTimeStamp = Item.TimeStamp;
  Message.FSeverity = Item.Level;
  Message.FMessage = Item.Msg;
  return FClient->WriteToServer(Message);
}

void TSysLogForwarder::Run() {
  // What is still queued at the stop gets this long to go out; then it is dropped.
  constexpr auto DrainLimit = std::chrono::milliseconds(1000);
  std::chrono::steady_clock::time_point StopDeadline{};
  std::chrono::steady_clock::time_point NextAttempt{};
  bool Interrupted = false;
  uint64_t DroppedBefore = 0;
  for (;;) {
    TItem Item;
    {
      TMutexLock Guard(FLock);
      while (FQueue.empty() && !FStop) Guard.Wait(FWake);
      if (FStop) {
        // The drain deadline is set only the first time the stop is seen; later passes compare
        // against it.
        if (StopDeadline == std::chrono::steady_clock::time_point{})
          StopDeadline = std::chrono::steady_clock::now() + DrainLimit;
        if (FQueue.empty() || std::chrono::steady_clock::now() >= StopDeadline) {
          FDropped += FQueue.size();
          FQueue.clear();
          break;
        }
      }
      Item = std::move(FQueue.front());
      FQueue.pop_front();
    }
    const auto Now = std::chrono::steady_clock::now();
    bool Sent = false;
    // NextAttempt starts at the clock's epoch, so the first attempt is immediate; until it passes,
    // messages are dropped without trying to connect.
    if (!FClient->Connected() && Now >= NextAttempt && !FAbort) FClient->Reconnect();
    if (FClient->Connected()) Sent = Send(Item);
    if (Sent) {
      if (Interrupted) {
        Interrupted = false;
        LogMsg("Forwarding to the syslog server " + FClient->Target() + " resumed; " +
               std::to_string(FDropped.load() - DroppedBefore) + " messages were not forwarded.");
      }
      continue;
    }
    ++FDropped;
    // The retry time is moved forward only once it has passed, so the many drops in between do not
    // push it back.
    if (!FClient->Connected() && Now >= NextAttempt) NextAttempt = Now + std::chrono::milliseconds(FRetryMs);
    if (!Interrupted && !FAbort) {
      Interrupted = true;
      // Minus one, so the message that just failed is counted in the "resumed" report: if FDropped
      // goes from 5 to 6 here and three more are dropped, the report says 9 - 5 = 4.
      DroppedBefore = FDropped.load() - 1;
      // Forwarded too, and dropped like the rest until the server can be reached again; the file keeps it.
      LogMsg("Forwarding to the syslog server " + FClient->Target() +
             " is interrupted; messages are not forwarded until it can be reached again.");
    }
  }
}

std::shared_ptr<ILogForwarder> CreateSysLogForwarder() {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  // An unreadable or missing settings file leaves forwarding off.
  if (!Settings.Load()) return nullptr;
  const std::string Section = "Quillon\\lmSysLog";
  const std::string Host = Settings.ReadString(Section, "host", "");
  if (Host.empty()) return nullptr;
  uint16_t Port = 0;
  // A port that is not a number keeps forwarding off.
  if (!ParsePort(Settings.ReadString(Section, "port", ""), Port)) return nullptr;
  const std::string Tcp = UpperAscii(Settings.ReadString(Section, "tcp", ""));
  // Case is ignored, and any other value, including none, means UDP.
  const bool TCP = Tcp == "1" || Tcp == "TRUE" || Tcp == "YES";
  auto Client = std::make_unique<TSysLogClient>();
  // A host that cannot be reached now leaves the client in place: the forwarder connects again later.
  Client->ConnectToHost(Host, Port, TCP);
  return std::make_shared<TSysLogForwarder>(std::move(Client));
}

bool InstallSysLogForwarding() {
  auto Forwarder = CreateSysLogForwarder();
  if (!Forwarder) return false;
  // The result of SetLogForwarder is passed through unchanged.
  return SetLogForwarder(std::move(Forwarder));
}
