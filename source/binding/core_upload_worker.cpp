#include "binding/core_upload_worker.h"

#include <utility>

#include "binding/async_frame.h"
#include "binding/core.h"
#include "kestrin/lock_hold.h"

namespace LibKestrin {

namespace {

namespace state = kestrin_codes::state;
namespace wait = kestrin_codes::wait;

bool Waiting(int code) { return code == state::kLocked || code == state::kBusy; }

}  // namespace

CoreUploadWorker::CoreUploadWorker(Napi::Env env, Napi::Function callback,
                                   std::shared_ptr<kestrin> device, std::string envelope, bool live,
                                   SharedPhase phase)
    : AddonWorker(env, callback),
      device(std::move(device)),
      envelope(std::move(envelope)),
      live(live),
      phase(std::move(phase)),
      lastState(state::kNotConnected) {}

CoreUploadWorker::~CoreUploadWorker() = default;

bool CoreUploadWorker::Withdraw(std::atomic<int>& phase) {
  int expected = kWaiting;
  return phase.compare_exchange_strong(expected, kWithdrawn) || expected == kWithdrawn ||
         expected == kGaveUp;
}

// processProcedure's wait, with getState's verdict at each look: 22 looks
// 100 ms apart; a live procedure stops what runs from the 12th sleep on.
// A box that no longer answers ends it at once.
int CoreUploadWorker::waitForIdle() {
  for (int i = 0;; ++i) {
    if (phase->load() == kWithdrawn) return lastState;
    lastState = StateCode(device.get());
    if (!Waiting(lastState)) return lastState;
    systemSleep(wait::kIdleStepMs);
    if (i > wait::kIdleTerminateAfter) {
      if (live) device->terminateLua();
      if (i > wait::kIdleGiveUpAfter) return lastState;
    }
  }
}

void CoreUploadWorker::Execute() {
  const int seen = waitForIdle();
  if (Waiting(seen) || seen == state::kNotConnected || seen == state::kNoDevice) {
    // Given up (unless withdrawn meanwhile): nothing is uploaded.
    int expected = kWaiting;
    phase->compare_exchange_strong(expected, kGaveUp);
    return;
  }
  int expected = kWaiting;
  if (!phase->compare_exchange_strong(expected, kUploading)) return;
  // An update may have begun meanwhile (its lock came after the last
  // look): nothing reaches a box being flashed.
  if (device->isUpdating() || device->isLocked()) {
    lastState = state::kLocked;
    phase->store(kGaveUp);
    return;
  }
  {
    // Output left on the box by an earlier script must not reach this one:
    // a box that cannot be cleared gets no script.
    CallDeadline deadline(CallDeadline::kExchangeAllowanceMs);
    if (!device->clearBoxOutput()) {
      cleared = false;
      phase->store(kGaveUp);
      return;
    }
  }
  LockHold lock(*device, LockHold::kProcedure);
  // Memory that cannot be had for the plain script counts as an envelope
  // that did not open: nothing was sent.
  kestrin::Result result = kestrin::Result::badEnvelope;
  RunGuarded([&] { result = device->processProcedure(envelope, live); }, [] {});
  uploaded = result == kestrin::Result::ok;
  // As after processProcedure: a running script keeps the device locked
  // until its result is collected, and so does a collision, after which
  // part of the script may be on the box.
  if (uploaded || result == kestrin::Result::collided) {
    lock.keep();
  } else {
    lock.giveBack();
  }
}

void CoreUploadWorker::HandleOKCallback() {
  const Napi::Env env = Env();
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("uploaded", Napi::Boolean::New(env, uploaded));
  answer.Set("state", Napi::Number::New(env, lastState));
  answer.Set("withdrawn", Napi::Boolean::New(env, phase->load() == kWithdrawn));
  answer.Set("cleared", Napi::Boolean::New(env, cleared));
  InvokeInAsyncContext(env, Callback(), kProcessProcedureResource, {answer});
}

}  // namespace LibKestrin
