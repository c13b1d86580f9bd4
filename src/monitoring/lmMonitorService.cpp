/*
 * Accepts agents on the loopback interface, greets each connection with a fresh UID and accepts a
 * login whose subtype answers that UID. Status, removal and alert packets update per-application
 * tables in FPrograms; those from a connection not yet logged in wait in its Early list and are
 * replayed under the application's name at login. Apply changes state under FLock, and Notify
 * passes the resulting events to OnEvent after the lock is released. QueryMonitorService is the
 * client of the query packet, which returns every program when its subtype answers the greeting
 * UID.
 */
#include "lmMonitorService.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <deque>

#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace {

// Statuses, alerts and removals of one agent before it logged in; more are dropped so that a peer that never
// logs in cannot make the service hold an unbounded amount.
constexpr size_t MaxEarlyEvents = 8192;

}  // namespace

std::string TMonitoredProgram::Status(const std::string& Key) const {
  auto It = Statuses.find(Key);
  return It == Statuses.end() ? std::string() : It->second;
}

std::string AppStatusText(const std::string& Number) {
  static const char* const Names[] = {"offline", "initializing", "running", "terminating", "critical error"};
  // Only a single digit 0 to 4 is named: "4" gives "critical error", while "7" or "12" come back
  // unchanged.
  if (Number.size() == 1 && Number[0] >= '0' && Number[0] <= '4') return Names[Number[0] - '0'];
  return Number;
}

TMonitorService::TMonitorService(std::string Version) : FVersion(std::move(Version)) {}

TMonitorService::~TMonitorService() { Stop(); }

bool TMonitorService::Start(uint16_t Port) {
  // Any earlier server is stopped first, so Start may be called again to move to another port.
  Stop();
  FServer = std::make_unique<TXMLServer>(true);
  FServer->SetListenAddress(htonl(INADDR_LOOPBACK));
  FServer->OnClientConnect = [this](TSocketServer&, TSocketClient& Client) {
    ClientConnected(static_cast<TXMLClient&>(Client));
  };
  FServer->OnClientDisconnect = [this](TSocketServer&, TSocketClient& Client) {
    ClientDisconnected(static_cast<TXMLClient&>(Client));
  };
  FServer->OnPacket = [this](TXMLClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
    Reply = HandlePacket(Client, Packet);
  };
  return FServer->Start(Port);
}

// Programs are kept but marked disconnected; no events are sent for them.
void TMonitorService::Stop() {
  if (FServer) FServer->Stop();
  FServer.reset();
  TLockGuard Guard(FLock);
  FConnections.clear();
  for (auto& [Name, Program] : FPrograms) Program.Connected = false;
}

uint16_t TMonitorService::Port() const { return FServer ? FServer->Port() : 0; }

std::string TMonitorService::LastError() const { return FServer ? FServer->LastError() : std::string(); }

std::vector<TMonitoredProgram> TMonitorService::Programs() {
  TLockGuard Guard(FLock);
  std::vector<TMonitoredProgram> Result;
  for (const auto& [Name, Program] : FPrograms) Result.push_back(Program);
  return Result;
}

void TMonitorService::ClientConnected(TXMLClient& Client) {
  const std::string UID = NewGUIDString();
  {
    TLockGuard Guard(FLock);
    // One UID per connection ID; the login and the query of that connection are checked against
    // it.
    FConnections[Client.ID()].UID = UID;
  }
  TXMLPacket Info("serverinfo", "");
  Info.Data().WriteElement("version", FVersion);
  Info.Data().WriteElement("protocolversion", static_cast<int32_t>(FProtocolVersion));
  Info.Data().WriteElement("uid", UID);
  // Posted: the accept thread must not wait for a peer that does not read.
  Client.PostPacket(Info);
}

void TMonitorService::ClientDisconnected(TXMLClient& Client) {
  std::vector<TMonitorEvent> Events;
  {
    TLockGuard Guard(FLock);
    auto It = FConnections.find(Client.ID());
    if (It == FConnections.end()) return;
    if (It->second.Validated) {
      // Only a logged-in connection produces a disconnect event.
      TMonitorEvent Event{TMonitorEvent::mekDisconnect, It->second.Application, {}, {}};
      Apply(Event);
      Events.push_back(Event);
    }
    FConnections.erase(It);
  }
  Notify(Events);
}

std::unique_ptr<TXMLPacket> TMonitorService::HandlePacket(TXMLClient& Client, TXMLPacket& Packet) {
  const std::string& Type = Packet.PacketType();
  if (Type == "login") return HandleLogin(Client, Packet);
  if (Type == "query") return HandleQuery(Client, Packet);
  // Status and alert packets get no reply.
  if (Type == "status") HandleStatus(Client, Packet, false);
  if (Type == "alert") HandleStatus(Client, Packet, true);
  return nullptr;
}

std::unique_ptr<TXMLPacket> TMonitorService::HandleLogin(TXMLClient& Client, TXMLPacket& Packet) {
  const std::string Application = Packet.Data().TextByName("appname").AsString();
  std::vector<int> Types;
  TXMLElement* Root = Packet.Data().Root();
  for (int I = 0; Root != nullptr && I < Root->Count(); ++I) {
    TXMLElement* Child = Root->GetElement(I);
    // Non-numeric apptype text is stored as -1.
    if (Child->Name() == "apptype") Types.push_back(Child->Text().AsInteger(-1));
  }
  std::vector<TMonitorEvent> Events;
  bool Accepted = false;
  {
    TLockGuard Guard(FLock);
    auto It = FConnections.find(Client.ID());
    if (It == FConnections.end()) return nullptr;
    TConnection& Connection = It->second;
    // Refused when the connection is already logged in, the appname is empty or the subtype does
    // not answer this connection's UID.
    Accepted = !Connection.Validated && !Application.empty() &&
               Packet.PacketSubType() == MonitorLoginAnswer(Connection.UID);
    if (Accepted) {
      Connection.Validated = true;
      Connection.Application = Application;
      // A name that logs in again reuses its entry, so statuses from an earlier connection stay
      // until replaced or removed.
      TMonitoredProgram& Program = FPrograms[Application];
      Program.Application = Application;
      Program.AppTypes = Types;
      TMonitorEvent Login{TMonitorEvent::mekLogin, Application, {}, {}};
      Apply(Login);
      Events.push_back(Login);
      for (TMonitorEvent& Early : Connection.Early) {
        Early.Application = Application;
        Apply(Early);
        Events.push_back(Early);
      }
      Connection.Early.clear();
    } else {
      // Early events are discarded; Validated stays false, so the connection may send another
      // login.
      Connection.Early.clear();
      Events.push_back({TMonitorEvent::mekLoginRefused, Application, {}, {}});
    }
  }
  Notify(Events);
  auto Reply = TXMLClient::CreatePacket("msg", "login");
  Reply->Data().WriteElement("success", Accepted ? "1" : "0");
  return Reply;
}

std::unique_ptr<TXMLPacket> TMonitorService::HandleQuery(TXMLClient& Client, TXMLPacket& Packet) {
  bool Allowed = false;
  {
    TLockGuard Guard(FLock);
    auto It = FConnections.find(Client.ID());
    // A query needs no login, only the answer for this connection's UID.
    Allowed = It != FConnections.end() && Packet.PacketSubType() == MonitorLoginAnswer(It->second.UID);
  }
  auto Reply = TXMLClient::CreatePacket("programs", Allowed ? "1" : "0");
  if (!Allowed) return Reply;
  const int64_t Now = SocketTickMs();
  // Programs() takes FLock itself, which is why it is called after the guard above has ended.
  for (const TMonitoredProgram& Program : Programs()) {
    TXMLUnicode& Data = Reply->Data();
    Data.CreateElement("program");
    Data.AddAttrib("app", Program.Application);
    Data.AddAttrib("connected", Program.Connected);
    // The age in milliseconds is sent, not the tick, so the client can re-base it on its own
    // clock.
    Data.AddAttrib("lastseenms", Now - Program.LastSeenMs);
    for (const auto& [Key, Value] : Program.Statuses) {
      Data.CreateElement("status", Value);
      Data.AddAttrib("key", Key);
      Data.CloseElement();
    }
    Data.CloseElement();
  }
  return Reply;
}

void TMonitorService::HandleStatus(TXMLClient& Client, TXMLPacket& Packet, bool Alert) {
  TMonitorEvent Event;
  if (Alert) {
    Event.Kind = TMonitorEvent::mekAlert;
    Event.Key = Packet.PacketSubType();
  } else {
    TXMLElement* Root = Packet.Data().Root();
    // Only the first child of the root is read; a status packet without one is ignored.
    if (Root == nullptr || Root->Count() == 0) return;
    TXMLElement* Element = Root->GetElement(0);
    Event.Kind = Root->AttribExists("removal") && Root->Attrib("removal").AsString() == "1"
                     ? TMonitorEvent::mekRemoval
                     : TMonitorEvent::mekStatus;
    Event.Value = Element->Text().AsString();
    TMonitorTableIndices Indices;
    for (int I = 0; I < Element->Count(); ++I) {
      TXMLElement* Index = Element->GetElement(I);
      Indices.emplace_back(Index->Name(), Index->Text().AsString());
    }
    // A plain identifier is the key without indices, as on the agent; a row gets its
    // MonitorTableKey.
    Event.Key = Indices.empty() ? Element->Name() : MonitorTableKey(Element->Name(), Indices);
  }
  std::vector<TMonitorEvent> Events;
  {
    TLockGuard Guard(FLock);
    auto It = FConnections.find(Client.ID());
    if (It == FConnections.end()) return;
    if (!It->second.Validated) {
      // Beyond MaxEarlyEvents further events are dropped without notice.
      if (It->second.Early.size() < MaxEarlyEvents) It->second.Early.push_back(Event);
      return;
    }
    Event.Application = It->second.Application;
    Apply(Event);
    Events.push_back(Event);
  }
  Notify(Events);
}

void TMonitorService::Apply(const TMonitorEvent& Event) {
  TMonitoredProgram& Program = FPrograms[Event.Application];
  Program.Application = Event.Application;
  // Every event, alerts included, refreshes the time the program was last seen.
  Program.LastSeenMs = SocketTickMs();
  switch (Event.Kind) {
    case TMonitorEvent::mekLogin:
      Program.Connected = true;
      break;
    case TMonitorEvent::mekDisconnect:
      Program.Connected = false;
      break;
    case TMonitorEvent::mekStatus:
      Program.Statuses[Event.Key] = Event.Value;
      break;
    case TMonitorEvent::mekRemoval:
      Program.Statuses.erase(Event.Key);
      break;
    case TMonitorEvent::mekAlert:
    case TMonitorEvent::mekLoginRefused:
      break;
  }
}

void TMonitorService::Notify(const std::vector<TMonitorEvent>& Events) {
  if (!OnEvent) return;
  // Each caller invokes this after releasing FLock, so OnEvent runs without the lock held.
  for (const TMonitorEvent& Event : Events) OnEvent(Event);
}

// ---- The query of lmMonitorService --status

bool QueryMonitorService(uint16_t Port, std::vector<TMonitoredProgram>& Programs, std::string& Error) {
  struct TInbox {
    TMutex Lock;
    std::condition_variable Wake;
    std::deque<std::unique_ptr<TXMLPacket>> Packets GUARDED_BY(Lock);
  };
  // The inbox is held by shared pointer, copied into the handler, so it lives as long as either
  // side needs it.
  auto Inbox = std::make_shared<TInbox>();
  auto Client = std::make_shared<TXMLClient>();
  Client->OnPacket = [Inbox](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    auto Copy = std::make_unique<TXMLPacket>();
    Copy->Assign(Packet);
    {
      TLockGuard Guard(Inbox->Lock);
      Inbox->Packets.push_back(std::move(Copy));
    }
    Inbox->Wake.notify_all();
  };
  // Waits up to 5 s from the call for the first packet of the given type, leaving other packets in
  // the inbox; null when the deadline passes with none.
  auto Next = [&Inbox](const std::string& Type) -> std::unique_ptr<TXMLPacket> {
    TMutexLock Guard(Inbox->Lock);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (auto It = Inbox->Packets.begin(); It != Inbox->Packets.end(); ++It) {
        if ((*It)->PacketType() != Type) continue;
        auto Packet = std::move(*It);
        Inbox->Packets.erase(It);
        return Packet;
      }
      if (!Guard.WaitUntil(Inbox->Wake, Deadline)) return nullptr;
    }
  };
  if (!Client->ConnectTo("127.0.0.1", Port)) {
    Error = "No monitor service on port " + std::to_string(Port);
    return false;
  }
  auto Info = Next("serverinfo");
  if (!Info) {
    Error = "The monitor service on port " + std::to_string(Port) + " did not greet";
    Client->Close();
    return false;
  }
  // The query's subtype is the login answer to the greeting UID; no login packet is sent.
  Client->SendPacket(TXMLClient::CreatePacket("query", MonitorLoginAnswer(Info->Data().TextByName("uid").AsString())));
  auto Answer = Next("programs");
  Client->Close();
  if (!Answer || !Answer->Success()) {
    // An answer that is there but not a success is a refusal, which the service sends when the UID
    // answer does not match.
    Error = Answer ? "The monitor service refused the query (monitor key differs)" : "The monitor service did not answer";
    return false;
  }
  Programs.clear();
  TXMLElement* Root = Answer->Data().Root();
  for (int I = 0; Root != nullptr && I < Root->Count(); ++I) {
    TXMLElement* Element = Root->GetElement(I);
    if (Element->Name() != "program") continue;
    TMonitoredProgram Program;
    Program.Application = Element->Attrib("app").AsString();
    Program.Connected = Element->Attrib("connected").AsBool();
    // The service sent an age; subtracting it from the local tick gives a LastSeenMs comparable to
    // this process's SocketTickMs.
    Program.LastSeenMs = SocketTickMs() - Element->Attrib("lastseenms").AsInt64();
    for (int J = 0; J < Element->Count(); ++J) {
      TXMLElement* Status = Element->GetElement(J);
      if (Status->Name() == "status") Program.Statuses[Status->Attrib("key").AsString()] = Status->Text().AsString();
    }
    Programs.push_back(std::move(Program));
  }
  return true;
}
