#include "qnLogServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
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
  Local.tm_isdst = -1;
  const std::time_t Seconds = std::mktime(&Local);
  if (Seconds == static_cast<std::time_t>(-1)) return Value;
  return TDateTime::FromUnixMs(static_cast<int64_t>(Seconds) * 1000 + Value.MilliSecond);
}

bool ParsePort(const std::string& Text, uint16_t& Port) {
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

TSysLogMessage::TSysLogMessage()
    : FHostName(DNSHostName().substr(0, 255)),
      FProcessName(ModuleFileName()),
      FProccessID(std::to_string(::getpid())) {}

std::string TSysLogMessage::ToSysLog() const {
  const std::string Time = FormatDateTime("yyyy-mm-dd", LocalToUTC(FTimeStamp)) + "T" +
                           FormatDateTime("hh:nn:ss.zzz", LocalToUTC(FTimeStamp)) + "Z";
  return "<" + std::to_string(FFacility * 8 + static_cast<int>(FSeverity)) + ">" + std::to_string(FVersion) +
         " " + Time + " " + (FHostName.empty() ? "-" : FHostName) + " " +
         (FProcessName.empty() ? "-" : FProcessName) + " " + FProccessID + " " + FMessageID + " - " + FMessage;
}

TSysLogClient::~TSysLogClient() {
  if (FSocket >= 0) ::close(FSocket);
}

bool TSysLogClient::ConnectToHost(const std::string& Host, uint16_t Port, bool TCP) {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
  FTCP = TCP;
  FPort = Port;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = TCP ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* Found = nullptr;
  if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) return false;
  FHost = reinterpret_cast<sockaddr_in*>(Found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(Found);
  FSocket = ::socket(AF_INET, (TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (FSocket < 0) return false;
  if (!TCP) return true;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(FPort);
  Address.sin_addr.s_addr = FHost;
  if (::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
    ::close(FSocket);
    FSocket = -1;
    return false;
  }
  return true;
}

void TSysLogClient::WriteToServer(const TSysLogMessage& Message, bool ConvertToSysLog) {
  if (FSocket < 0) return;
  const std::string Bytes = ConvertToSysLog ? Message.ToSysLog() : Message.FMessage;
  if (FTCP) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
      const ssize_t Sent = ::send(FSocket, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
      if (Sent <= 0) return;
      Done += static_cast<size_t>(Sent);
    }
    return;
  }
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(FPort);
  Address.sin_addr.s_addr = FHost;
  ::sendto(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Address),
           sizeof(Address));
}

void TSysLogForwarder::Forward(const TDateTime& TimeStamp, TInfoLevel Level, const std::string& Msg) {
  TSysLogMessage Message;
  Message.FTimeStamp = TimeStamp;
  Message.FSeverity = Level;
  Message.FMessage = Msg;
  TLockGuard Guard(FLock);
  FClient->WriteToServer(Message);
}

std::shared_ptr<ILogForwarder> CreateSysLogForwarder() {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  if (!Settings.Load()) return nullptr;
  const std::string Section = "Quillon\\lmSysLog";
  const std::string Host = Settings.ReadString(Section, "host", "");
  if (Host.empty()) return nullptr;
  uint16_t Port = 0;
  // A port that is not a number keeps forwarding off.
  if (!ParsePort(Settings.ReadString(Section, "port", ""), Port)) return nullptr;
  const std::string Tcp = UpperAscii(Settings.ReadString(Section, "tcp", ""));
  const bool TCP = Tcp == "1" || Tcp == "TRUE" || Tcp == "YES";
  auto Client = std::make_unique<TSysLogClient>();
  // A host that cannot be reached now leaves the client in place: its sends fail silently.
  Client->ConnectToHost(Host, Port, TCP);
  return std::make_shared<TSysLogForwarder>(std::move(Client));
}

bool InstallSysLogForwarding() {
  auto Forwarder = CreateSysLogForwarder();
  if (!Forwarder) return false;
  return SetLogForwarder(std::move(Forwarder));
}
