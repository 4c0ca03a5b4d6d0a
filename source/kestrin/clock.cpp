// The device code's clock: real time unless a test or fuzzer installs
// another, or the attached virtual box puts its boxes on virtual time.
#include "kestrin/clock.h"

#include "kestrin/hid_calls.h"

#include <atomic>

namespace kestrin_clock {
namespace {
std::atomic<Source*> installed{nullptr};
}  // namespace

Source& current() {
  Source* source = installed.load(std::memory_order_acquire);
  if (source != nullptr) return *source;
  // The attached boxes' clock, when they were put on virtual time.
  const kestrin_io::Attachment* boxes = kestrin_io::attached();
  if (boxes != nullptr && boxes->clock != nullptr) {
    source = boxes->clock();
    if (source != nullptr) return *source;
  }
  return real();
}

void install(Source* source) { installed.store(source, std::memory_order_release); }

}  // namespace kestrin_clock
