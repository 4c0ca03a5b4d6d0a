// The box's clock seam: which clock the boxes' waits and timings follow.
#include <atomic>

#include "clock.h"
#include "registry.h"

namespace sim {
namespace detail {
namespace {
std::atomic<kestrin_clock::Source*> installed{nullptr};

// Never destroyed, as the registry and the script threads are not: a script
// still running while the process exits reads the clock until the boxes'
// shutdown at exit stops it, and a function's static clock made on first use
// would be destroyed before that shutdown runs.
kestrin_clock::Source& realClock() {
  static kestrin_clock::Source* real = new kestrin_clock::RealClock;
  return *real;
}
}  // namespace

kestrin_clock::Source& clock() {
  kestrin_clock::Source* source = installed.load(std::memory_order_acquire);
  return source != nullptr ? *source : realClock();
}

}  // namespace detail

void useClock(kestrin_clock::Source* source) {
  detail::installed.store(source, std::memory_order_release);
}

kestrin_clock::Source* chosenClock() { return detail::installed.load(std::memory_order_acquire); }

size_t pluggedCount() { return detail::pluggedBoxes().size(); }

}  // namespace sim
