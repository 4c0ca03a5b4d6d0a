// The box's clock: monotonic milliseconds, as a double so that sub-millisecond
// spacing of reports stays visible in the request log.
#ifndef KESTRIN_SIM_CLOCK_H
#define KESTRIN_SIM_CLOCK_H

#include <algorithm>
#include <chrono>

#include "sim.h"

namespace sim {
namespace detail {

inline std::chrono::steady_clock::time_point timePointOf(double ms) {
  // Far enough for any wait a test can mean, near enough not to overflow.
  ms = std::min(ms, nowMs() + 1e12);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(ms)));
}

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_CLOCK_H
