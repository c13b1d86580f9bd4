/*
 * Turns the server's counters into Prometheus text. TMetricsText collects lines as Family and
 * Sample are called. TLatencyHistogram and TServerMetrics keep lock-free atomics that hot paths
 * increment, and their Write and Render read them on the scraping thread into one TMetricsText.
 * Render writes, in order, the packet counters, the in-flight gauges, the search histogram, every
 * registered collector, and then process figures read from /proc/self/status.
 */
#include "lmServerMetrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Label values may hold anything a name can; the format escapes backslash, quote and line feed.
std::string EscapeLabel(const std::string& Value) {
  std::string Out;
  Out.reserve(Value.size());
  // Each byte is copied or escaped on its own, so multi-byte UTF-8 passes through unchanged; for
  // example a"b becomes a\"b.
  for (char C : Value) {
    if (C == '\\') {
      Out += "\\\\";
    } else if (C == '"') {
      Out += "\\\"";
    } else if (C == '\n') {
      Out += "\\n";
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string FormatValue(double Value) {
  if (std::isnan(Value)) return "NaN";
  if (std::isinf(Value)) return Value > 0 ? "+Inf" : "-Inf";
  char Text[64];
  // Whole numbers below 1e15 print without a fraction, so a count of 3 reads "3" and the bound 10
  // reads "10"; other values, such as 0.0025 or 1e20, go through %.9g, which gives up to nine
  // significant digits and an exponent when needed.
  if (Value == std::floor(Value) && std::fabs(Value) < 1e15) {
    std::snprintf(Text, sizeof(Text), "%.0f", Value);
  } else {
    std::snprintf(Text, sizeof(Text), "%.9g", Value);
  }
  return Text;
}

}  // namespace

void TMetricsText::Family(const std::string& Name, const std::string& Type, const std::string& Help) {
  FText += "# HELP " + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
}

void TMetricsText::Sample(const std::string& Name, const TLabels& Labels, double Value) {
  FText += Name;
  // A sample without labels is written as the bare name followed by its value.
  if (!Labels.empty()) {
    FText += '{';
    for (size_t I = 0; I < Labels.size(); ++I) {
      if (I > 0) FText += ',';
      FText += Labels[I].first + "=\"" + EscapeLabel(Labels[I].second) + "\"";
    }
    FText += '}';
  }
  FText += " " + FormatValue(Value) + "\n";
}

void TLatencyHistogram::Observe(double Seconds) {
  size_t Bucket = 0;
  while (Bucket < Bounds.size() && Seconds > Bounds[Bucket]) ++Bucket;
  FBuckets[Bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds so it fits an integer atomic; any fraction below a
  // microsecond is dropped, and a negative duration adds nothing.
  FSumMicroseconds.fetch_add(static_cast<uint64_t>(std::max(0.0, Seconds) * 1e6), std::memory_order_relaxed);
}

void TLatencyHistogram::Write(TMetricsText& Out, const std::string& Name, const std::string& Help) const {
  Out.Family(Name, "histogram", Help);
  // Prometheus buckets are cumulative, so each line counts every observation up to its bound: slot
  // counts 2, 0, 5 are written as 2, 2, 7.
  uint64_t Cumulative = 0;
  for (size_t I = 0; I < Bounds.size(); ++I) {
    Cumulative += FBuckets[I].load(std::memory_order_relaxed);
    Out.Sample(Name + "_bucket", {{"le", FormatValue(Bounds[I])}}, static_cast<double>(Cumulative));
  }
  // The +Inf bucket adds the overflow slot, and the same total is written as _count, so the two
  // always agree within one scrape.
  Cumulative += FBuckets[Bounds.size()].load(std::memory_order_relaxed);
  Out.Sample(Name + "_bucket", {{"le", "+Inf"}}, static_cast<double>(Cumulative));
  Out.Sample(Name + "_sum", static_cast<double>(FSumMicroseconds.load(std::memory_order_relaxed)) / 1e6);
  Out.Sample(Name + "_count", static_cast<double>(Cumulative));
}

void TServerMetrics::AddCommand(const std::string& Command) {
  // try_emplace keeps the existing counter when a command is registered twice, so its count is not
  // reset.
  FPackets.try_emplace(Command, std::make_unique<std::atomic<uint64_t>>(0));
}

void TServerMetrics::CountPacket(const std::string& Command) {
  auto It = FPackets.find(Command);
  (It != FPackets.end() ? *It->second : FOtherPackets).fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::AddCollector(std::function<void(TMetricsText& Out)> Collector) {
  FCollectors.push_back(std::move(Collector));
}

std::string TServerMetrics::Render() const {
  TMetricsText Out;
  Out.Family("lmvidarc_packets_total", "counter", "Packets handled, by command (unknown commands as \"other\").");
  std::vector<std::pair<std::string, uint64_t>> Packets;
  for (const auto& [Command, Count] : FPackets) Packets.emplace_back(Command, Count->load(std::memory_order_relaxed));
  // The map's order is arbitrary, so samples are sorted by command name to keep the lines of every
  // scrape in the same order; "other" always comes last.
  std::sort(Packets.begin(), Packets.end());
  for (const auto& [Command, Count] : Packets)
    Out.Sample("lmvidarc_packets_total", {{"command", Command}}, static_cast<double>(Count));
  Out.Sample("lmvidarc_packets_total", {{"command", "other"}},
             static_cast<double>(FOtherPackets.load(std::memory_order_relaxed)));
  Out.Family("lmvidarc_uploads_in_flight", "gauge", "Clip uploads being received from stations.");
  Out.Sample("lmvidarc_uploads_in_flight", static_cast<double>(UploadsInFlight.load()));
  Out.Family("lmvidarc_receptions_in_flight", "gauge", "Replicated files being received from peer servers.");
  Out.Sample("lmvidarc_receptions_in_flight", static_cast<double>(ReceptionsInFlight.load()));
  SearchLatency.Write(Out, "lmvidarc_search_duration_seconds", "Time to answer a clip search.");
  for (const auto& Collector : FCollectors) Collector(Out);
  int64_t Resident = 0, Threads = 0;
  // Both figures are left out of the exposition when /proc/self/status cannot be read or lacks
  // either line.
  if (ProcessMemoryAndThreads(Resident, Threads)) {
    Out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Out.Sample("process_resident_memory_bytes", static_cast<double>(Resident));
    Out.Family("lmvidarc_threads", "gauge", "Threads of the server process.");
    Out.Sample("lmvidarc_threads", static_cast<double>(Threads));
  }
  return Out.Text();
}

bool ProcessMemoryAndThreads(int64_t& ResidentBytes, int64_t& Threads) {
  FILE* File = std::fopen("/proc/self/status", "r");
  if (File == nullptr) return false;
  char Line[256];
  int Found = 0;
  while (std::fgets(Line, sizeof(Line), File) != nullptr) {
    long long Value = 0;
    // VmRSS is given in kB: "VmRSS: 2048 kB" yields 2097152 bytes.
    if (std::sscanf(Line, "VmRSS: %lld kB", &Value) == 1) {
      ResidentBytes = Value * 1024;
      ++Found;
    } else if (std::sscanf(Line, "Threads: %lld", &Value) == 1) {
      Threads = Value;
      ++Found;
    }
  }
  std::fclose(File);
  // True only when both fields were found; otherwise the outputs may hold one value or none.
  return Found == 2;
}
