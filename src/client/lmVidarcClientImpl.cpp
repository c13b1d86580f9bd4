/*
 * Drives one logged-in connection to a server. Connect or ConnectTLS builds a packet client whose
 * handler copies every arriving packet into a shared inbox, then waits there for the server's
 * greeting, records its fields and logs in with a digest salted by the greeting's UID. Later
 * requests first empty the inbox, then let the packet client wait for an answer of a given type.
 * Every public member holds FLock for its whole run, and CloseConnection shuts the old connection
 * down before each new connect and on destruction.
 */
#include "lmVidarcClientImpl.h"

#include <chrono>

#include "lmSecrets.h"

namespace {

// Formats the endpoint for error texts: ("db", 3050) gives host: "db", port: 3050.
std::string HostPortText(const std::string& Host, int Port) {
  return "host: \"" + Host + "\", port: " + std::to_string(Port);
}

// Resets to the root before each lookup, so the greeting's fields can be read in any order as
// children of the root.
std::string Element(TXMLPacket& Packet, const char* Name) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  return Xml.TextByName(Name).AsWideString("");
}

}  // namespace

TVidarcClient::~TVidarcClient() {
  TLockGuard Guard(FLock);
  // Held so the close runs under the lock that CloseConnection requires.
  CloseConnection();
}

void TVidarcClient::CloseConnection() {
  // Shut down rather than closed: the connection's threads end here, not whenever the last reference goes.
  if (FClient) FClient->Shutdown();
  FClient.reset();
  // Only this object's reference goes; the handler captured in the connection may keep the inbox
  // alive until the connection itself is gone.
  FInbox.reset();
}

bool TVidarcClient::Connect(const std::string& Host, int Port, const std::string& UserName,
                            const std::string& Password) {
  TLockGuard Guard(FLock);
  return ConnectLocked(Host, Port, UserName, Password, nullptr);
}

bool TVidarcClient::ConnectTLS(const std::string& Host, int Port, const std::string& UserName,
                               const std::string& Password, const std::string& CAFile,
                               const std::string& PinnedSHA256) {
  TLockGuard Guard(FLock);
  std::string Error;
  auto Context = TTLSContext::NewClient({.CAFile = CAFile, .PinnedSHA256 = PinnedSHA256}, Error);
  // A context that cannot be built also drops any earlier connection, as ConnectLocked does before
  // connecting, so a failed ConnectTLS never leaves the old session in place.
  if (!Context) {
    CloseConnection();
    FLastError = "Unable to connect to " + HostPortText(Host, Port) + " over TLS: " + Error;
    return false;
  }
  return ConnectLocked(Host, Port, UserName, Password, std::move(Context));
}

bool TVidarcClient::ConnectLocked(const std::string& Host, int Port, const std::string& UserName,
                                  const std::string& Password, std::shared_ptr<TTLSContext> TLS) {
  FUserName = UserName;
  // Only the digest is kept; Login later salts it with the server's UID.
  FPassword = PasswordDigest(Password);
  // The old connection goes before the new one is built, and the server info is emptied, so a
  // failed connect reports no stale server.
  CloseConnection();
  FServerInfo = {};

  auto Inbox = std::make_shared<TInbox>();
  auto Client = std::make_shared<TXMLClient>();
  // Holds the inbox, not this object: the connection's processing thread may still deliver a packet while
  // the connection is being closed.
  Client->OnPacket = [Inbox](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    // The handler only gets the packet by reference, so the inbox keeps its own copy.
    auto Copy = std::make_unique<TXMLPacket>();
    Copy->Assign(Packet);
    {
      TLockGuard InboxGuard(Inbox->Lock);
      Inbox->Packets.push_back(std::move(Copy));
    }
    // Notified after the inbox lock is released, so a woken WaitForGreeting can take the lock at
    // once.
    Inbox->Wake.notify_all();
  };
  FInbox = Inbox;
  FClient = Client;
  FClient->SetTLS(TLS);

  // The range check comes before the cast: 70000 would otherwise wrap to 4464 and connect to
  // another port.
  if (Port <= 0 || Port > 65535 || !FClient->ConnectTo(Host, static_cast<uint16_t>(Port))) {
    FLastError = "Unable to connect to " + HostPortText(Host, Port);
    const std::string Why = FClient->TLSFailure();
    if (!Why.empty()) {
      FLastError += " over TLS: " + Why;
      // The peer's fingerprint is appended only when the TLS reason does not already quote it, so
      // it appears once.
      const std::string Fingerprint = FClient->PeerFingerprint();
      if (!Fingerprint.empty() && Why.find(Fingerprint) == std::string::npos)
        FLastError += " (the server's certificate is " + Fingerprint + ")";
    }
    return false;
  }
  // The first packet in the inbox is taken as the greeting; the inbox was created for this
  // connection, so nothing older can be in it.
  auto Greeting = WaitForGreeting(ServerInfoTimeoutMs);
  if (!Greeting) {
    FLastError = "Failed to login to " + HostPortText(Host, Port);
    return false;
  }
  TClientServerInfo& I = FServerInfo;
  TXMLPacket& G = *Greeting;
  I.Name = Element(G, "name");
  I.GUID = Element(G, "guid");
  I.Description = Element(G, "description");
  I.Location = Element(G, "location");
  I.SchemaVersion = Element(G, "schemaversion");
  I.ClipCount = Element(G, "clipcount");
  I.StorageFolder = Element(G, "storagefolder");
  I.ServerPort = Element(G, "serverport");
  I.DuplicateRecallMode = Element(G, "drecmode");
  I.Version = Element(G, "version");
  I.ProtocolVersion = Element(G, "protocolversion");
  I.UID = Element(G, "uid");
  return Login(Host, Port);
}

std::unique_ptr<TXMLPacket> TVidarcClient::WaitForGreeting(int TimeoutMs) {
  // The deadline is fixed before waiting, so wakeups without a packet do not stretch the total
  // wait past TimeoutMs.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  TMutexLock InboxGuard(FInbox->Lock);
  while (FInbox->Packets.empty())
    if (!InboxGuard.WaitUntil(FInbox->Wake, Deadline) && FInbox->Packets.empty()) return nullptr;
  auto Packet = std::move(FInbox->Packets.front());
  FInbox->Packets.pop_front();
  return Packet;
}

bool TVidarcClient::Login(const std::string& Host, int Port) {
  const std::string& UID = FServerInfo.UID;
  // The packet's subtype is computed from the greeting's UID.
  auto Packet = TXMLClient::CreatePacket("login", HandshakeAnswer(UID));
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("type", "api");
  Xml.WriteElement("login", FUserName);
  Xml.WriteElement("password", LoginPasswordDigest(FPassword, UID));
  Xml.WriteElement("roles", 1);  // the administration right
  std::unique_ptr<TXMLPacket> Reply;
  // SendPacket's result is not checked: a send failure and a timeout both leave Reply null, and
  // only Reply decides.
  FClient->SendPacket(std::move(Packet),
                      {.Reply = &Reply, .ReplyType = "msg", .ReplyTimeoutMs = LoginTimeoutMs});
  if (!Reply) {
    FLastError = "Failed to login to " + HostPortText(Host, Port);
    return false;
  }
  TXMLUnicode& Answer = Reply->Data();
  Answer.SetRoot();
  // A missing success element reads as false; the server's message text then becomes LastError.
  if (Answer.TextByName("success").AsBool(false)) return true;
  FLastError = Answer.TextByName("message").AsWideString("");
  return false;
}

bool TVidarcClient::Request(const std::string& Type, const std::string& RecallID,
                            std::unique_ptr<TXMLPacket>& Reply) {
  // Cleared first so every false return leaves Reply null.
  Reply.reset();
  if (!FClient || !FClient->Connected()) {
    FLastError = "Client is not connected";
    return false;
  }
  {
    // Emptied under the inbox's own lock, since the processing thread may be appending at the same
    // moment.
    TLockGuard InboxGuard(FInbox->Lock);
    FInbox->Packets.clear();
  }
  // Both commands answer "result": waiting for that type keeps a stray packet of another kind from being
  // taken for the answer.
  if (!FClient->SendPacket(TXMLClient::CreatePacket(Type, RecallID),
                           {.Reply = &Reply, .ReplyType = "result", .ReplyTimeoutMs = ReplyTimeoutMs})) {
    FLastError = "Error sending executing command";
    return false;
  }
  return true;
}

bool TVidarcClient::GetRecallIDExists(const std::string& RecallID, bool& Exists) {
  TLockGuard Guard(FLock);
  std::unique_ptr<TXMLPacket> Reply;
  // A request that was sent but got no answer in time also returns false, with Exists untouched.
  if (!Request("getrecidexists", RecallID, Reply) || !Reply) return false;
  // Whatever the reply's Success reports becomes Exists; the call itself succeeded once any answer
  // came.
  Exists = Reply->Success();
  return true;
}

bool TVidarcClient::DeleteClipByRecallID(const std::string& RecallID) {
  TLockGuard Guard(FLock);
  std::unique_ptr<TXMLPacket> Reply;
  if (!Request("deleteclipbyrec", RecallID, Reply) || !Reply) return false;
  if (Reply->Success()) return true;
  FLastError = "Error deleting recall ID: " + RecallID;
  return false;
}

std::string TVidarcClient::LastError() const {
  TLockGuard Guard(FLock);
  return FLastError;
}

void TVidarcClient::SetLastError(const std::string& Text) {
  TLockGuard Guard(FLock);
  FLastError = Text;
}

void TVidarcClient::SetEventSink(void* Sink) {
  TLockGuard Guard(FLock);
  FEvents = Sink;
}

void* TVidarcClient::EventSink() const {
  TLockGuard Guard(FLock);
  return FEvents;
}

TClientServerInfo TVidarcClient::ServerInfo() const {
  TLockGuard Guard(FLock);
  return FServerInfo;
}
