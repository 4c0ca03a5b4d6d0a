// The device code's clock: real time unless a test or fuzzer installs another.
#include "kestrin/clock.h"

#include <atomic>

namespace kestrin_clock {
namespace {
std::atomic<Source*> installed{nullptr};
}  // namespace

Source& current() {
  Source* source = installed.load(std::memory_order_acquire);
  return source != nullptr ? *source : real();
}

void install(Source* source) { installed.store(source, std::memory_order_release); }

}  // namespace kestrin_clock
