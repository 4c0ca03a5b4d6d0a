// The device code's clock: real time unless a test or fuzzer installs
// another, or the virtual box (standing in for hidapi) puts its boxes on
// virtual time.
#include "kestrin/clock.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <atomic>

namespace kestrin_clock {
namespace {
std::atomic<Source*> installed{nullptr};

// The virtual box's library, loaded as this code's hidapi, tells the clock
// of its boxes through this entry (nullptr: real time). The system's hidapi
// has no such entry, so with it the device code never leaves real time.
using BoxClock = Source* (*)();
BoxClock boxClock() {
#ifdef _WIN32
  // hidapi is built into the addon there: no library to ask.
  return nullptr;
#else
  static const BoxClock entry = []() -> BoxClock {
    void* hidapi = dlopen("libhidapi-libusb.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (hidapi == nullptr) return nullptr;
    void* found = dlsym(hidapi, "kestrin_sim_clock");
    // Only the reference NOLOAD took: the library stays, linked to this code.
    dlclose(hidapi);
    return reinterpret_cast<BoxClock>(found);
  }();
  return entry;
#endif
}
}  // namespace

Source& current() {
  Source* source = installed.load(std::memory_order_acquire);
  if (source != nullptr) return *source;
  const BoxClock box = boxClock();
  if (box != nullptr) {
    source = box();
    if (source != nullptr) return *source;
  }
  return real();
}

void install(Source* source) { installed.store(source, std::memory_order_release); }

}  // namespace kestrin_clock
