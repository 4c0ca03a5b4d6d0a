// The box's clock: monotonic milliseconds, as a double so that sub-millisecond
// spacing of reports stays visible in the request log. Every wait of the box
// goes through clock() (real time unless sim::useClock installed another).
#ifndef KESTRIN_SIM_CLOCK_H
#define KESTRIN_SIM_CLOCK_H

#include <algorithm>
#include <chrono>

#include "kestrin/clock.h"
#include "sim.h"

namespace sim {
namespace detail {

kestrin_clock::Source& clock();

// Charges one unit of modelled work to the clock (nothing in real time).
inline void chargeWork() {
  kestrin_clock::Source& c = clock();
  const kestrin_clock::Duration cost = c.workCost();
  if (cost > kestrin_clock::Duration::zero()) c.sleepFor(cost);
}

inline std::chrono::steady_clock::time_point timePointOf(double ms) {
  // Far enough for any wait a test can mean, near enough not to overflow.
  ms = std::min(ms, nowMs() + 1e12);
  auto since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(ms));
  // Rounded up until the clock's own reading in ms reaches `ms`: a wait that
  // ends before would find its deadline not yet reached and wait again for
  // nothing (for ever, in virtual time, where a reading far from zero is
  // coarser than a nanosecond once converted to double ms).
  for (std::chrono::steady_clock::duration step(1);
       std::chrono::duration<double, std::milli>(since).count() < ms; step *= 2)
    since += step;
  return std::chrono::steady_clock::time_point(since);
}

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_CLOCK_H
