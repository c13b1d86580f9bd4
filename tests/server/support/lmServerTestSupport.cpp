/*
 * Runs an in-process server on a temporary folder and gives tests packet clients that queue
 * whatever the server sends unasked. TTestServer points the settings file and per-user folder at
 * its temporary folder before building the server, opens the test log, lets Setup run, then tries
 * free ports until Init succeeds. TTestClient's connection callbacks copy each packet into
 * FReceived under FLock and signal FWake. Next and NextExcept take matching packets out of that
 * queue, while Request hands a reply slot to SendPacket instead. ElementText reads a child of a
 * packet's root.
 */
#include "lmServerTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "lmCommandModules.h"
#include "lmSecrets.h"
#include "qnLogFile.h"
#include "qnSocket.h"

// These environment variables are process-wide and are set before the server exists, so each new
// TTestServer overwrites them for the whole process.
TTestServer::TTestServer(const std::function<void(TVidarcServer&)>& Setup) : FDataFolder(FDir.File("data/")) {
  ::setenv("LMVIDARC_CONFIG", FDir.File("lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", FDir.File("appdata/").c_str(), 1);
  // Without LMVIDARC_BIN the schema library is looked for in the current folder, as
  // "./liblmVidarcSchema.so".
  const char* Bin = std::getenv("LMVIDARC_BIN");
  const std::string Schema = std::string(Bin != nullptr ? Bin : ".") + "/liblmVidarcSchema.so";
  FServer = std::make_unique<TVidarcServer>(TServerOptions{FDataFolder, "", Schema}, CreateCommandModules);
  // The server's own log explains a failed start; LMVIDARC_TEST_VERBOSE copies it to standard error.
  OpenLog(FDir.File("logs/"), "lmVidarcTest", "test", std::getenv("LMVIDARC_TEST_VERBOSE") != nullptr, 0, 31,
          lrNone);
  // Setup runs before any Init, so what it registers is in place before the server listens.
  if (Setup) Setup(*FServer);
  // Another process can take the found port before Init binds it, so up to five ports are tried;
  // if all fail, Started() stays false and FPort holds the last one tried.
  for (int Attempt = 0; Attempt < 5 && !FStarted; ++Attempt) {
    FPort = FindFreeTCPPort();
    FStarted = FServer->Init(FPort);
  }
}

// The server goes first, while its data folder still exists; FDir, declared first, is destroyed
// last.
TTestServer::~TTestServer() { FServer.reset(); }

TTestClient::TTestClient() : FConnection(std::make_shared<TXMLClient>()) {
  // Packet belongs to the connection, so a copy is queued; it is made before FLock is taken, so
  // the lock covers only the push.
  FConnection->OnPacket = [this](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    auto Copy = std::make_unique<TXMLPacket>();
    Copy->Assign(Packet);
    std::lock_guard Guard(FLock);
    FReceived.push_back(std::move(Copy));
    FWake.notify_all();
  };
  // Marks the end for WaitClosed; packets already queued stay readable.
  FConnection->OnDisconnect = [this](TXMLClient&) {
    std::lock_guard Guard(FLock);
    FClosed = true;
    FWake.notify_all();
  };
}

// The handlers reach the received packets and the wake-up: no thread of the connection may run once they go.
TTestClient::~TTestClient() { FConnection->Shutdown(); }

bool TTestClient::ConnectOnly(uint16_t Port) { return FConnection->ConnectTo("127.0.0.1", Port); }

bool TTestClient::Connect(uint16_t Port, int TimeoutMs) {
  if (!ConnectOnly(Port)) return false;
  // Connect succeeds only when "serverinfo" arrives with a non-empty uid, which Login needs for
  // its handshake answer and password digest.
  FServerInfo = Next("serverinfo", TimeoutMs);
  if (!FServerInfo) return false;
  FUID = ElementText(*FServerInfo, "uid");
  return !FUID.empty();
}

std::unique_ptr<TXMLPacket> TTestClient::Next(const std::string& Type, int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::unique_lock Guard(FLock);
  for (;;) {
    // The whole queue is scanned after every wake-up, so packets of other types stay queued for
    // later calls; an empty Type takes the oldest packet.
    for (auto It = FReceived.begin(); It != FReceived.end(); ++It) {
      if (Type.empty() || (*It)->PacketType() == Type) {
        auto Packet = std::move(*It);
        FReceived.erase(It);
        return Packet;
      }
    }
    // The fixed Deadline bounds the total wait to TimeoutMs however many unrelated packets wake
    // the loop.
    if (FWake.wait_until(Guard, Deadline) == std::cv_status::timeout) return nullptr;
  }
}

std::unique_ptr<TXMLPacket> TTestClient::NextExcept(const std::vector<std::string>& Skip, int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::unique_lock Guard(FLock);
  for (;;) {
    for (auto It = FReceived.begin(); It != FReceived.end(); ++It) {
      // The reverse of Next's filter: with Skip {"msg"} the oldest packet that is not "msg" is
      // taken.
      if (std::find(Skip.begin(), Skip.end(), (*It)->PacketType()) == Skip.end()) {
        auto Packet = std::move(*It);
        FReceived.erase(It);
        return Packet;
      }
    }
    if (FWake.wait_until(Guard, Deadline) == std::cv_status::timeout) return nullptr;
  }
}

std::unique_ptr<TXMLPacket> TTestClient::Request(std::unique_ptr<TXMLPacket> Request,
                                                 const std::string& ReplyType, int TimeoutMs) {
  std::unique_ptr<TXMLPacket> Reply;
  FConnection->SendPacket(std::move(Request),
                          {.Reply = &Reply, .ReplyType = ReplyType, .ReplyTimeoutMs = TimeoutMs});
  return Reply;
}

bool TTestClient::Send(std::unique_ptr<TXMLPacket> Packet) {
  return FConnection->SendPacket(std::move(Packet));
}

std::unique_ptr<TXMLPacket> TTestClient::Login(const std::string& Type, const std::string& Login,
                                               const std::string& Password, int Roles, int TimeoutMs) {
  auto Packet = TXMLClient::CreatePacket("login", HandshakeAnswer(FUID));
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("type", Type);
  if (!Login.empty()) Xml.WriteElement("login", Login);
  // Only the password's digest, salted with the UID from "serverinfo", is written, not the
  // password itself.
  if (!Password.empty()) Xml.WriteElement("password", LoginPasswordDigest(PasswordDigest(Password), FUID));
  // The default -1 leaves the element out; 0 is sent as a value.
  if (Roles >= 0) Xml.WriteElement("roles", Roles);
  return Request(std::move(Packet), "msg", TimeoutMs);
}

bool TTestClient::WaitClosed(int TimeoutMs) {
  std::unique_lock Guard(FLock);
  // The predicate makes a disconnect that came earlier count at once and ignores spurious
  // wake-ups.
  return FWake.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [this] { return FClosed; });
}

std::string ElementText(TXMLPacket& Packet, const std::string& Name) {
  TXMLUnicode& Xml = Packet.Data();
  // Resetting to the root first keeps the lookup independent of where an earlier read left the
  // reader.
  Xml.SetRoot();
  return Xml.TextByName(Name).AsWideString("");
}
