// What the server counts for operators, and its rendering in the Prometheus text format (served as /metrics
// by the HTTP interface when the settings ask for it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qnThreadSafety.h"

// Builds one exposition: families in the order written, each announced once with its help and type.
//
// Thread safety: none; one scrape builds one text.
class TMetricsText {
 public:
  using TLabels = std::vector<std::pair<std::string, std::string>>;

  // "# HELP" and "# TYPE" of a family (type "counter", "gauge" or "histogram").
  void Family(const std::string& Name, const std::string& Type, const std::string& Help);
  void Sample(const std::string& Name, const TLabels& Labels, double Value);
  void Sample(const std::string& Name, double Value) { Sample(Name, {}, Value); }
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

// A latency histogram with fixed buckets, observed without a lock.
//
// Thread safety: Observe and Write may run on any threads at once; a scrape may see an observation counted
// in its bucket but not yet in the sum, which Prometheus tolerates.
class TLatencyHistogram {
 public:
  static constexpr std::array<double, 12> Bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1,    2.5,   10};
  void Observe(double Seconds);
  void Write(TMetricsText& Out, const std::string& Name, const std::string& Help) const;

 private:
  std::array<std::atomic<uint64_t>, Bounds.size() + 1> FBuckets{};  // the last: above every bound
  std::atomic<uint64_t> FSumMicroseconds{0};
};

// Counters and gauges of one server object. Counting takes no lock: the packet counters are made when the
// commands register (before the server starts) and only incremented afterwards.
//
// Thread safety: AddCommand and AddCollector belong to the set-up before the server listens; everything else
// may be called from any thread. Collectors run on the scraping thread and do their own locking.
class TServerMetrics {
 public:
  void AddCommand(const std::string& Command);
  // Counts a packet of a registered command; others are counted together, so that what a client sends
  // cannot make the exposition grow.
  void CountPacket(const std::string& Command);
  // A collector writes families whose values are read when scraped (connections, index state, backlogs).
  void AddCollector(std::function<void(TMetricsText& Out)> Collector);
  // The whole exposition.
  std::string Render() const;

  std::atomic<int64_t> UploadsInFlight{0};
  std::atomic<int64_t> ReceptionsInFlight{0};
  TLatencyHistogram SearchLatency;

 private:
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>> FPackets;  // set-up only, then read
  std::atomic<uint64_t> FOtherPackets{0};
  std::vector<std::function<void(TMetricsText&)>> FCollectors;  // set-up only, then read
};

// Counts one transfer for as long as it lives.
class TInFlight {
 public:
  explicit TInFlight(std::atomic<int64_t>& Gauge) : FGauge(Gauge) { ++FGauge; }
  ~TInFlight() { --FGauge; }
  TInFlight(const TInFlight&) = delete;
  TInFlight& operator=(const TInFlight&) = delete;

 private:
  std::atomic<int64_t>& FGauge;
};

// Resident memory in bytes and the number of threads of this process (from /proc/self/status); false when
// they cannot be read.
bool ProcessMemoryAndThreads(int64_t& ResidentBytes, int64_t& Threads);
