/*
 * Formats the last Start-to-Stop reading as milliseconds with two decimals.
 */
#include "qnStopwatch.h"

#include <cstdio>

std::string TqnStopWatch::Elapsed() const {
  char Text[48];
  std::snprintf(Text, sizeof(Text), "%.2f", static_cast<double>(ElapsedMilliseconds()));
  return Text;
}
