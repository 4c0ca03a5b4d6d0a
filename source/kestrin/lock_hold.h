// The device's locked flag held by one piece of work the binding starts.
#ifndef KESTRIN_DEVICE_LOCK_HOLD_H
#define KESTRIN_DEVICE_LOCK_HOLD_H

#include "kestrin/kestrin.h"

// The locked flag held by one piece of work, from the method that starts
// it to the end of that work; for an update the updating flag too (set
// first, cleared first, so no one sees an unlocked device that still
// updates). Given back when the holder ends, whichever way its owner is
// left, unless kept: a running script keeps the device locked for the
// result fetch, live poll or stop that ends it. Movable into the worker
// that finishes the work; the device must outlive the holder.
class LockHold {
 public:
  enum Kind { kProcedure, kUpdate };
  LockHold(kestrin& device, Kind kind) : device(&device), kind(kind) {
    if (kind == kUpdate) device.setUpdating(true);
    device.setLocked(true);
  }
  LockHold(LockHold&& other) noexcept : device(other.device), kind(other.kind) {
    other.device = nullptr;
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  LockHold& operator=(LockHold&&) = delete;
  ~LockHold() { giveBack(); }
  // Clears the flags now (once).
  void giveBack() {
    if (device == nullptr) return;
    if (kind == kUpdate) device->setUpdating(false);
    device->setLocked(false);
    device = nullptr;
  }
  // Leaves the device locked for a later call to clear, and lets go.
  void keep() {
    if (device == nullptr) return;
    device->setLocked(true);
    device = nullptr;
  }

 private:
  kestrin* device;
  Kind kind;
};

#endif  // KESTRIN_DEVICE_LOCK_HOLD_H
