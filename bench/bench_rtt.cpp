// Small request/reply packets per second on one connection and on 32 connections at once.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "qnXMLClientServer.h"

namespace {

using TClock = std::chrono::steady_clock;
// Each Measure call runs for this long, so the two figures take about six seconds together.
constexpr auto RunTime = std::chrono::seconds(3);

// Round trips per second: each connection sends "ping" and waits for its "pong" before the next.
double Measure(TXMLServer& Server, int Connections) {
  std::vector<std::unique_ptr<TXMLClient>> Clients;
  for (int I = 0; I < Connections; ++I) {
    Clients.push_back(std::make_unique<TXMLClient>());
    // One failed connection makes the whole figure 0; clients already connected are freed when
    // Clients goes out of scope.
    if (!Clients.back()->ConnectTo("127.0.0.1", Server.Port())) return 0;
  }
  std::atomic<int64_t> Done{0};
  std::atomic<bool> Failed{false};
  std::vector<std::thread> Threads;
  auto Start = TClock::now();
  auto End = Start + RunTime;
  for (auto& C : Clients) {
    // The raw client pointer stays valid because every thread is joined before Clients is
    // destroyed.
    Threads.emplace_back([&, Client = C.get()] {
      int64_t Count = 0;
      while (TClock::now() < End) {
        auto Ping = TXMLClient::CreatePacket("ping", "42");
        Ping->Data().WriteElement("guid", "{00000000-0000-0000-0000-000000000001}");
        std::unique_ptr<TXMLPacket> Reply;
        if (!Client->SendPacket(std::move(Ping),
                                {.Reply = &Reply, .ReplyType = "pong", .ReplyTimeoutMs = 10000}) ||
            !Reply) {
          // A failure stops only this thread; the others run on until End, and its completed trips
          // still count.
          Failed = true;
          break;
        }
        ++Count;
      }
      // Each thread adds its local count once, so the shared atomic is not touched on every round
      // trip.
      Done += Count;
    });
  }
  for (auto& T : Threads) T.join();
  // Elapsed is taken after the joins, so it includes the last trips still in flight; for example,
  // 30000 trips in 3.01 s gives about 9967 per second.
  double Elapsed = std::chrono::duration<double>(TClock::now() - Start).count();
  if (Failed) std::fprintf(stderr, "a round trip failed\n");
  return static_cast<double>(Done.load()) / Elapsed;
}

}  // namespace

int main() {
  TXMLServer Server;
  // Only "ping" gets a reply: the subtype is echoed and the guid is sent back as "result".
  Server.OnPacket = [](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "ping") return;
    Reply = TXMLClient::CreatePacket("pong", P.PacketSubType());
    Reply->Data().WriteElement("result", P.Data().TextByName("guid").AsString(""));
  };
  if (!Server.Start(0)) {
    // The report line is still printed, with 0, so the goal figure is present even when the server
    // does not start.
    std::printf("rtt: packets_per_s_32conn=0 (goal report)\n");
    return 1;
  }
  double One = Measure(Server, 1);
  // One trip's time is the inverse of the rate: 20000/s gives 50.0 us, and a rate of 0 prints 0
  // instead of dividing by zero.
  std::printf("1 connection: %.0f round trips/s (%.1f us each)\n", One, One > 0 ? 1e6 / One : 0);
  double Many = Measure(Server, 32);
  std::printf("32 connections: %.0f round trips/s in total\n", Many);
  std::printf("rtt: packets_per_s_32conn=%.0f (goal report)\n", Many);
  return 0;
}
