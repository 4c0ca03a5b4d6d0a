// Virtual time for a test: the device code and the boxes follow one virtual
// clock for the test's lifetime, and the test's own thread takes part in it
// (see sim/src/virtual_clock.h for the rule).
#ifndef KESTRIN_TEST_VIRTUAL_TIME_H
#define KESTRIN_TEST_VIRTUAL_TIME_H

#include <chrono>

#include "kestrin/clock.h"
#include "sim.h"
#include "virtual_clock.h"

namespace fixture {

class VirtualTime {
 public:
  VirtualTime() {
    kestrin_clock::install(&clock_);
    sim::useClock(&clock_);
    clock_.enter();
  }
  ~VirtualTime() {
    // The boxes' script threads take part in the clock: they end first.
    sim::reset();
    clock_.leave();
    sim::useClock(nullptr);
    kestrin_clock::install(nullptr);
  }
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  sim::VirtualClock& clock() { return clock_; }
  double elapsedMs() {
    return std::chrono::duration<double, std::milli>(clock_.elapsed()).count();
  }

 private:
  sim::VirtualClock clock_;
};

}  // namespace fixture

#endif  // KESTRIN_TEST_VIRTUAL_TIME_H
