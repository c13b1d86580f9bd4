// A stopwatch on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Runs from construction; Stop takes a reading without stopping anything else, so Start/Stop pairs may
// repeat. Readings are nanoseconds of std::chrono::steady_clock.
//
// Thread safety: none; a stopwatch belongs to one thread at a time.
class TqnStopWatch {
 public:
  TqnStopWatch() : FStart(Now()), FEnd(FStart) {}

  void Start() { FStart = Now(); }
  void Stop() { FEnd = Now(); }
  // Milliseconds from the last Start to the last Stop.
  float ElapsedMilliseconds() const { return static_cast<float>(static_cast<double>(FEnd - FStart) / 1e6); }
  // ElapsedMilliseconds with two decimals and "." as the separator: "12.34".
  std::string Elapsed() const;
  // Milliseconds from the last Start until now, without stopping.
  float RunningTime() const { return static_cast<float>(static_cast<double>(Now() - FStart) / 1e6); }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t FStart;
  int64_t FEnd;
};
