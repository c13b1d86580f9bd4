// The upload benchmarks' recording-station client: a packet connection that logs in as an incoder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "lmSecrets.h"
#include "qnXMLClientServer.h"

// An incoder connection: catches the "serverinfo" the server sends on its own, then logs in.
//
// Thread safety: Connect, Request and Send from one thread; the greeting arrives on the connection's
// processing thread under FLock.
class TIncoder {
 public:
  TIncoder() {
    FClient->OnPacket = [this](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
      if (Packet.PacketType() != "serverinfo") return;
      Packet.Data().SetRoot();
      std::lock_guard Guard(FLock);
      FUID = Packet.Data().TextByName("uid").AsString("");
      FWake.notify_all();
    };
  }
  // The handler reaches the members below: the connection's threads end before they go.
  ~TIncoder() { FClient->Shutdown(); }
  // TLS, when given, for a server's TLS listener (the host is then "localhost", the name its certificate
  // carries).
  bool Connect(uint16_t Port, std::shared_ptr<TTLSContext> TLS = nullptr) {
    FClient->SetTLS(TLS);
    if (!FClient->ConnectTo(TLS ? "localhost" : "127.0.0.1", Port)) return false;
    std::string UID;
    {
      std::unique_lock Guard(FLock);
      FWake.wait_for(Guard, std::chrono::seconds(10), [this] { return !FUID.empty(); });
      UID = FUID;
    }
    if (UID.empty()) return false;
    auto Login = TXMLClient::CreatePacket("login", HandshakeAnswer(UID));
    Login->Data().WriteElement("type", "incoder");
    auto Reply = Request(std::move(Login), "msg");
    return Reply && Reply->Data().SetRoot() && Reply->Data().TextByName("success").AsBool(false);
  }
  std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> Packet, const std::string& Type,
                                      int TimeoutMs = 600000) {
    std::unique_ptr<TXMLPacket> Reply;
    FClient->SendPacket(std::move(Packet), {.Reply = &Reply, .ReplyType = Type, .ReplyTimeoutMs = TimeoutMs});
    return Reply;
  }
  bool Send(std::unique_ptr<TXMLPacket> Packet) { return FClient->SendPacket(std::move(Packet)); }

 private:
  std::shared_ptr<TXMLClient> FClient = std::make_shared<TXMLClient>();
  std::mutex FLock;
  std::condition_variable FWake;
  std::string FUID;  // guarded by FLock
};
