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

size_t pluggedCount() { return detail::pluggedBoxes().size(); }

}  // namespace sim

// The device code (source/kestrin/clock.cpp) asks for the boxes' clock here,
// so that it waits on the same one; nullptr while they keep real time.
extern "C" __attribute__((visibility("default"))) kestrin_clock::Source* kestrin_sim_clock() {
  return sim::detail::installed.load(std::memory_order_acquire);
}
