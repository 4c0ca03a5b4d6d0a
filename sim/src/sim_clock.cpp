// The box's clock seam: which clock the boxes' waits and timings follow.
#include <atomic>

#include "clock.h"
#include "registry.h"

namespace sim {
namespace detail {
namespace {
std::atomic<kestrin_clock::Source*> installed{nullptr};
}  // namespace

kestrin_clock::Source& clock() {
  kestrin_clock::Source* source = installed.load(std::memory_order_acquire);
  return source != nullptr ? *source : kestrin_clock::real();
}

}  // namespace detail

void useClock(kestrin_clock::Source* source) {
  detail::installed.store(source, std::memory_order_release);
}

kestrin_clock::Source* chosenClock() { return detail::installed.load(std::memory_order_acquire); }

size_t pluggedCount() { return detail::pluggedBoxes().size(); }

}  // namespace sim
