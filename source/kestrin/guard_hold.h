// A claim on the transport guard of the device class.
#ifndef KESTRIN_DEVICE_GUARD_HOLD_H
#define KESTRIN_DEVICE_GUARD_HOLD_H

#include <atomic>

// The device's transport guard held for a scope: given back when the holder
// ends, whichever way the scope is left. Made by the device's hold* methods.
class GuardHold {
 public:
  GuardHold(std::atomic<bool>& guard, bool taken) : guard(guard), taken(taken) {}
  ~GuardHold() {
    if (taken) guard.store(false, std::memory_order_release);
  }
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;
  explicit operator bool() const { return taken; }

 private:
  std::atomic<bool>& guard;
  const bool taken;
};

#endif  // KESTRIN_DEVICE_GUARD_HOLD_H
