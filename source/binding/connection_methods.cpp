// getBoxList, connectBox and close: which box a script object drives.
#include <memory>
#include <string>

#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/interface.h"

namespace LibKestrin {

namespace {

namespace connect = kestrin_codes::connect;

// A box can take a while to come to rest after its script was stopped.
constexpr int kCloseWaits = 52;
constexpr unsigned int kCloseWaitMs = 100;

// Each call's deadline: what its sleeps add up to with a box that answers
// promptly, plus the allowance for its exchanges. A connection stops a
// script once (twelve polls of 100 ms; on a fresh object nothing else
// exchanges, so nothing collides) and the key fetch up to three times more,
// waiting 200 ms after each.
constexpr unsigned int kStopPollsMs = 12 * 100;
constexpr unsigned int kConnectDeadlineMs =
    kStopPollsMs + 3 * (kStopPollsMs + 200) + CallDeadline::kExchangeAllowanceMs;
constexpr unsigned int kCloseDeadlineMs =
    kestrin::kTerminateSleepsMs + kCloseWaits * kCloseWaitMs + CallDeadline::kExchangeAllowanceMs;

}  // namespace

NAN_METHOD(KestrinInterface::GetBoxList) {
  info.GetReturnValue().Set(StringFromBytes(kestrin::listBoxes()));
}

NAN_METHOD(KestrinInterface::ConnectBox) {
  // Anything but one string (or one whose copy cannot be had) leaves the
  // serial empty, which is no usable serial.
  std::string serial;
  if (info.Length() == 1) TextArgument(info, 0, serial);

  KestrinInterface* self = FromReceiver(info);
  if (self == nullptr) {
    info.GetReturnValue().Set(connect::kNoUsableSerial);
    return;
  }
  // The connection held so far goes first, whatever the argument turns out
  // to be.
  self->releaseDevice();
  // A zero character would end the text where the device class reads it:
  // 'ab\0' would pass the length rule, and serial + '\0xyz' reach serial.
  if (serial.size() <= 2 || serial.find('\0') != std::string::npos) {
    info.GetReturnValue().Set(connect::kNoUsableSerial);
    return;
  }

  CallDeadline deadline(kConnectDeadlineMs);
  self->device = std::make_shared<kestrin>(serial.c_str());
  const int code = self->device->reconnect();
  if (code != connect::kConnected) {
    // The unconnected device stays, so later calls report "not connected"
    // rather than "no box".
    info.GetReturnValue().Set(code);
    return;
  }
  info.GetReturnValue().Set(self->device->initCryptKey() ? connect::kConnected
                                                         : connect::kKeyFetchFailed);
}

NAN_METHOD(KestrinInterface::Close) {
  KestrinInterface* self = FromReceiver(info);
  if (self != nullptr && self->device) {
    kestrin& device = *self->device;
    // An update holds the device until its callback, which cannot run while
    // this thread waits: give up at once, touching nothing, rather than
    // stop a box that is being flashed or restarting.
    if (device.isUpdating()) {
      info.GetReturnValue().Set(false);
      return;
    }
    CallDeadline deadline(kCloseDeadlineMs);
    device.setClosing();
    device.terminateLua();

    bool transportBusy = false;
    int waits = 0;
    for (;;) {
      transportBusy = false;
      // A query refused because the call is out of time says nothing of an
      // idle box.
      const bool inUse = device.isLocked() || device.isBusy(&transportBusy) ||
                         (transportBusy && CallDeadline::passed());
      if (!inUse) break;
      if (!CallDeadline::passed()) {
        systemSleep(kCloseWaitMs);
        if (++waits < kCloseWaits) continue;
      }
      // Still in use: keep the device, so nothing is pulled from under a
      // running procedure or update, and keep it as it was: a close that
      // did not happen must not leave its live polls silenced for good.
      device.setClosing(false);
      info.GetReturnValue().Set(false);
      return;
    }
    device.fetchStdOut(&transportBusy, true);
    self->releaseDevice();
  }
  info.GetReturnValue().Set(true);
}

}  // namespace LibKestrin
