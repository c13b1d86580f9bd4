// A relay between a client and the server program that holds back the server's packets of one type (the
// answers of commands) for a while and passes everything else at once, so that a client can be watched
// while a command waits for a slow answer. It notes when each packet from the client arrived, and can drop
// the connection as a packet of a chosen type arrives, or at any moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qnXMLClientServer.h"

// Thread safety: the public members may be called from any thread; FLock guards the connections, the
// arrivals and the holding threads. The events of the relay's connections run on their own threads.
class TAnswerHoldingRelay {
 public:
  using TClock = std::chrono::steady_clock;

  TAnswerHoldingRelay(uint16_t ServerPort, std::string HeldType, int HoldMs)
      : FServerPort(ServerPort), FHeldType(std::move(HeldType)), FHoldMs(HoldMs) {
    FFront.OnClientConnect = [this](TSocketServer&, TSocketClient& Connection) {
      Connect(static_cast<TXMLClient&>(Connection));
    };
    FFront.OnPacket = [this](TXMLClient& Front, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
      TXMLClient* Back = nullptr;
      bool Drop = false;
      {
        std::lock_guard Guard(FLock);
        FArrivals[Packet.PacketType()].push_back(TClock::now());
        const auto It = FBacks.find(&Front);
        if (It != FBacks.end()) Back = It->second.get();
        Drop = Packet.PacketType() == FDropType;
      }
      if (Drop) {
        Front.Close();
        return;
      }
      // The backs live until the relay goes, and the front's handlers end before that.
      if (Back != nullptr) Back->PostPacket(Packet);
    };
    FFront.Start(0);
  }

  ~TAnswerHoldingRelay() {
    {
      std::lock_guard Guard(FLock);
      FStopping = true;
    }
    FStop.notify_all();
    // Front first (its handlers reach the backs), then the backs (theirs start holders), then the holders.
    FFront.Stop();
    std::map<TXMLClient*, std::unique_ptr<TXMLClient>> Backs;
    {
      std::lock_guard Guard(FLock);
      Backs.swap(FBacks);
    }
    for (auto& [Front, Back] : Backs) Back->Shutdown();
    std::vector<std::thread> Holders;
    {
      std::lock_guard Guard(FLock);
      Holders.swap(FHolders);
    }
    for (std::thread& Holder : Holders) Holder.join();
  }

  uint16_t Port() const { return FFront.Port(); }

  // When each packet of Type arrived from the client, in arrival order.
  std::vector<TClock::time_point> Arrivals(const std::string& Type) {
    std::lock_guard Guard(FLock);
    const auto It = FArrivals.find(Type);
    return It == FArrivals.end() ? std::vector<TClock::time_point>() : It->second;
  }

  // Closes the client's side of every relayed connection, as a server or a network that goes away would;
  // answers still held are never passed on.
  void DropClients() {
    for (const std::shared_ptr<TSocketClient>& Client : FFront.Clients()) Client->Close();
  }

  // From now on a packet of Type from the client is not passed on: its connection closes as it arrives.
  void DropOnArrival(const std::string& Type) {
    std::lock_guard Guard(FLock);
    FDropType = Type;
  }

  // Answers held back so far (passed on or not).
  int Held() {
    std::lock_guard Guard(FLock);
    return FHeldCount;
  }

 private:
  void Connect(TXMLClient& Front) {
    std::weak_ptr<TXMLClient> FrontRef = Front.WeakRef();
    auto Back = std::make_unique<TXMLClient>();
    Back->OnPacket = [this, FrontRef](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
      std::shared_ptr<const std::string> Bytes = TXMLClient::SerialisePacket(Packet);
      if (!Bytes) return;
      if (Packet.PacketType() != FHeldType) {
        if (auto Target = FrontRef.lock()) Target->PostPacket(Bytes);
        return;
      }
      std::lock_guard Guard(FLock);
      ++FHeldCount;
      FHolders.emplace_back([this, FrontRef, Bytes] {
        {
          std::unique_lock Wait(FLock);
          if (FStop.wait_for(Wait, std::chrono::milliseconds(FHoldMs), [this] { return FStopping; })) return;
        }
        if (auto Target = FrontRef.lock()) Target->PostPacket(Bytes);
      });
    };
    TXMLClient* Raw = Back.get();
    {
      std::lock_guard Guard(FLock);
      FBacks[&Front] = std::move(Back);
    }
    Raw->ConnectTo("127.0.0.1", FServerPort);
  }

  const uint16_t FServerPort;
  const std::string FHeldType;
  const int FHoldMs;
  TXMLServer FFront;
  std::mutex FLock;
  std::condition_variable FStop;
  bool FStopping = false;                                            // guarded by FLock
  int FHeldCount = 0;                                                // guarded by FLock
  std::string FDropType;                                             // guarded by FLock
  std::map<TXMLClient*, std::unique_ptr<TXMLClient>> FBacks;         // guarded by FLock; by front connection
  std::map<std::string, std::vector<TClock::time_point>> FArrivals;  // guarded by FLock
  std::vector<std::thread> FHolders;                                 // guarded by FLock
};
