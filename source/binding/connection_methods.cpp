// getBoxList, connectBox and close: which box a script object drives. Each
// also has a callback form that does its work on one of the addon's threads
// (answer_worker.h).
#include <memory>
#include <string>
#include <utility>

#include "binding/answer_worker.h"
#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/interface.h"

namespace LibKestrin {

namespace {

namespace connect = kestrin_codes::connect;

// A box can take a while to come to rest after its script was stopped.
namespace wait = kestrin_codes::wait;

// Each call's deadline: what its sleeps add up to with a box that answers
// promptly, plus the allowance for its exchanges. A connection stops a
// script once (twelve polls of 100 ms; on a fresh object nothing else
// exchanges, so nothing collides) and the key fetch up to three times more,
// waiting 200 ms after each.
constexpr unsigned int kStopPollsMs = 12 * 100;
constexpr unsigned int kConnectDeadlineMs =
    kStopPollsMs + 3 * (kStopPollsMs + 200) + CallDeadline::kExchangeAllowanceMs;
constexpr unsigned int kCloseDeadlineMs = kestrin::kTerminateSleepsMs +
                                          wait::kCloseWaits * wait::kCloseStepMs +
                                          CallDeadline::kExchangeAllowanceMs;

// A usable serial: more than two characters, none of them zero. A zero
// character would end the text where the device class reads it: 'ab\0'
// would pass the length rule, and serial + '\0xyz' reach serial.
bool UsableSerial(const std::string& serial) {
  return serial.size() > 2 && serial.find('\0') == std::string::npos;
}

// Opens the device's box and fetches its key: a connect:: code.
int Connect(kestrin& device) {
  CallDeadline deadline(kConnectDeadlineMs);
  const int code = device.reconnect();
  // The unconnected device stays, so later calls report "not connected"
  // rather than "no box".
  if (code != connect::kConnected) return code;
  return device.initCryptKey() ? connect::kConnected : connect::kKeyFetchFailed;
}

// close's stop and its wait for a box at rest; true once the box may be let
// go (its pending output dropped), false when it stayed in use. Not during
// an update.
bool StopForClose(kestrin& device) {
  CallDeadline deadline(kCloseDeadlineMs);
  device.setClosing();
  device.terminateLua();

  int waits = 0;
  for (;;) {
    bool inUse = device.isLocked();
    if (!inUse) {
      // A query refused because the call is out of time says nothing of an
      // idle box.
      bool busy = false;
      const kestrin::Result answer = device.isBusy(busy);
      inUse = busy || (answer == kestrin::Result::collided && CallDeadline::passed());
    }
    if (!inUse) break;
    if (!CallDeadline::passed()) {
      systemSleep(wait::kCloseStepMs);
      if (++waits < wait::kCloseWaits) continue;
    }
    // Still in use: keep the device, so nothing is pulled from under a
    // running procedure or update, and keep it as it was: a close that
    // did not happen must not leave its live polls silenced for good.
    device.setClosing(false);
    return false;
  }
  device.fetchStdOut(true);
  return true;
}

// A device connectBox let go of, released on the thread that connects
// anew, or, should that work never run, when it is dropped.
class Released {
 public:
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { releaseNow(); }
  void hold(std::shared_ptr<kestrin> held) { device = std::move(held); }
  void releaseNow() {
    if (device) device->release();
    device.reset();
  }

 private:
  std::shared_ptr<kestrin> device;
};

// The callback form's argument: a function as the last of one or two.
bool HasCallback(const Napi::CallbackInfo& info) {
  return info.Length() >= 1 && info[info.Length() - 1].IsFunction();
}

Napi::Function LastFunction(const Napi::CallbackInfo& info) {
  return info[info.Length() - 1].As<Napi::Function>();
}

}  // namespace

Napi::Value KestrinInterface::GetBoxList(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() >= 1 && info[0].IsFunction()) {
    return Napi::Boolean::New(
        env, QueueAnswer<std::string>(info, info[0].As<Napi::Function>(), kBoxListResource,
                                      std::string(), [] { return kestrin::listBoxes(); }));
  }
  return StringFromBytes(env, kestrin::listBoxes());
}

Napi::Value KestrinInterface::ConnectBox(const Napi::CallbackInfo& info) {
  if (HasCallback(info)) return ConnectBoxLater(info);
  Napi::Env env = info.Env();
  // Anything but one string (or one whose copy cannot be had) leaves the
  // serial empty, which is no usable serial.
  std::string serial;
  if (info.Length() == 1) TextArgument(info, 0, serial);

  // The connection held so far goes first, whatever the argument turns out
  // to be.
  releaseDevice();
  if (!UsableSerial(serial)) return Napi::Number::New(env, connect::kNoUsableSerial);

  device = std::make_shared<kestrin>(serial.c_str());
  return Napi::Number::New(env, Connect(*device));
}

// connectBox(serial, callback): the arguments before the callback read as
// connectBox reads its own. The box held before is let go at once (its
// release, which waits out an exchange under way, on the addon's thread),
// and the new device object is in place from the call on, so close,
// connectBox or the end of the thread meanwhile lets go of it as usual.
Napi::Value KestrinInterface::ConnectBoxLater(const Napi::CallbackInfo& info) {
  std::string serial;
  if (info.Length() == 2) TextArgument(info, 0, serial);
  const bool usable = UsableSerial(serial);
  std::shared_ptr<Released> before;
  std::shared_ptr<kestrin> connecting;
  RunGuarded(
      [&] {
        before = std::make_shared<Released>();
        before->hold(detachDevice());
        if (usable) connecting = device = std::make_shared<kestrin>(serial.c_str());
      },
      [] {});
  const bool queued = QueueAnswer<int>(info, LastFunction(info), kConnectBoxResource,
                                       connect::kOpenFailed, [before, connecting, usable] {
                                         if (before) before->releaseNow();
                                         if (!usable) return connect::kNoUsableSerial;
                                         // No memory for the device object.
                                         if (!connecting) return connect::kOpenFailed;
                                         return Connect(*connecting);
                                       });
  // Not queued: the box held before is let go all the same.
  if (!queued && before) before->releaseNow();
  return Napi::Boolean::New(info.Env(), queued);
}

Napi::Value KestrinInterface::Close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<kestrin> held = device;
  if (info.Length() >= 1 && info[0].IsFunction()) {
    // The same close on the addon's thread. An update may begin meanwhile:
    // it is looked at again there. The box is let go there, and the device
    // object here, unless another connectBox or close has replaced it. The
    // worker keeps this object alive until its callback.
    return Napi::Boolean::New(env, QueueAnswer<bool>(
                                       info, info[0].As<Napi::Function>(), kCloseResource, false,
                                       [held] {
                                         if (!held) return true;
                                         if (held->isUpdating() || !StopForClose(*held))
                                           return false;
                                         held->release();
                                         return true;
                                       },
                                       [this, held](const bool& closed) {
                                         if (closed) releaseDevice(held);
                                       }));
  }
  if (held) {
    // An update holds the device until its callback, which cannot run while
    // this thread waits: give up at once, touching nothing, rather than
    // stop a box that is being flashed or restarting.
    if (held->isUpdating() || !StopForClose(*held)) return Napi::Boolean::New(env, false);
    releaseDevice();
  }
  return Napi::Boolean::New(env, true);
}

}  // namespace LibKestrin
