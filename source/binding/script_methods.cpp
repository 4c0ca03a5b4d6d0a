// processProcedure, getLuaOutputAndState, getLiveLuaOutputAndState and
// terminateLua of KestrinInterface. The first three queue a worker, and so
// does terminateLua given a callback; the wait before an upload and the
// synchronous stop run here, on the main thread.
#include <cstring>
#include <memory>
#include <string>

#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/interface.h"
#include "binding/live_output_worker.h"
#include "binding/lua_output_worker.h"
#include "binding/process_procedure_worker.h"
#include "binding/terminate_worker.h"
#include "kestrin/lock_hold.h"

namespace LibKestrin {

namespace {

// Looks 0..21 of the wait; a live procedure stops the running script from
// the 12th sleep on, and the 22nd sleep gives up.
namespace wait = kestrin_codes::wait;

// The call's deadline: its 22 sleeps and, for a live procedure, the longest
// of its 11 stops, plus the allowance for its exchanges.
unsigned int procedureDeadlineMs(bool live) {
  return (wait::kIdleGiveUpAfter + 2) * wait::kIdleStepMs +
         (live ? (wait::kIdleGiveUpAfter - wait::kIdleTerminateAfter + 1) *
                     kestrin::kTerminateSleepsMs
               : 0) +
         CallDeadline::kExchangeAllowanceMs;
}

// Waits while the device is locked or the box reports busy. Returns false
// when it gave up; `collided` tells whether the last status query met
// another exchange.
bool waitForIdleBox(kestrin& device, bool live, bool& collided) {
  collided = false;
  for (int i = 0;; ++i) {
    bool wait = device.isLocked();
    if (!wait) {
      collided = device.isBusy(wait) == kestrin::Result::collided;
      // Out of time: the refused query says nothing of an idle box.
      if (collided && CallDeadline::passed()) return false;
    }
    if (!wait) return true;
    if (CallDeadline::passed()) return false;
    systemSleep(wait::kIdleStepMs);
    if (i > wait::kIdleTerminateAfter) {
      if (live) device.terminateLua();
      if (i > wait::kIdleGiveUpAfter) return false;
    }
  }
}

}  // namespace

NAN_METHOD(KestrinInterface::ProcessProcedure) {
  info.GetReturnValue().Set(false);
  if (info.Length() != 3 || !info[0]->IsString() || !info[1]->IsFunction() || !info[2]->IsBoolean())
    return;
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (!device) return;
  // An update holds the device until its callback, which cannot run while
  // this thread waits: the answer is "still locked" at once, and nothing
  // (no output fetch, no stop) reaches a box being flashed or restarting.
  if (device->isUpdating()) return;

  // The envelope ends at its first zero character. Memory that cannot be
  // had for its copy refuses the call before the box is asked anything.
  std::string envelope;
  if (!TextArgument(info, 0, envelope)) return;
  envelope.resize(std::strlen(envelope.c_str()));
  const bool live = Nan::To<bool>(info[2]).FromMaybe(false);
  CallDeadline deadline(procedureDeadlineMs(live));

  // Output left on the box by an earlier script must not reach this one.
  // While the device is locked, though, that output belongs to a procedure
  // whose result is still to be collected: it is dropped only once the lock
  // has gone (its fetch has handed everything over, or a stop dropped it).
  const bool owned = device->isLocked();
  if (!owned) device->fetchStdOut(true);
  bool collided = false;
  if (!waitForIdleBox(*device, live, collided)) return;
  if (owned) device->fetchStdOut(true);
  LockHold lock(*device, LockHold::kProcedure);

  // Memory that cannot be had for the worker gives the lock back: nothing
  // was queued.
  bool queued = false;
  ProcessProcedureWorker* worker = nullptr;
  RunGuarded(
      [&] {
        auto* callback = new Nan::Callback(info[1].As<v8::Function>());
        worker = new ProcessProcedureWorker(callback, device, std::move(envelope), live,
                                            std::move(lock));
        if (collided) {
          // The box's state is unknown: tell the caller at once; the worker
          // reports the upload itself later.
          v8::Local<v8::Value> argv[] = {Nan::False(), Nan::True()};
          InvokeInAsyncContext(*callback, kInterfaceProcessProcedureResource, 2, argv);
        }
        QueueWorkerOf(info.Holder(), worker);
        queued = true;
      },
      [&] { delete worker; });
  info.GetReturnValue().Set(queued);
}

NAN_METHOD(KestrinInterface::getLuaOutputAndState) {
  info.GetReturnValue().Set(false);
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (!device || !info[0]->IsFunction()) return;
  // During an update there is no result to fetch, and the fetch's exchanges
  // would break the transfer.
  if (device->isUpdating()) return;

  // A second function hears of the end of a fetch that a stop cancelled.
  Nan::Callback* ended =
      info[1]->IsFunction() ? new Nan::Callback(info[1].As<v8::Function>()) : nullptr;
  auto* worker = new LuaOutputWorker(new Nan::Callback(info[0].As<v8::Function>()), device, ended);
  device->setPendingFetchFlag(worker->cancelledFlag());
  QueueWorkerOf(info.Holder(), worker);
  info.GetReturnValue().Set(true);
}

NAN_METHOD(KestrinInterface::getLiveLuaOutputAndState) {
  info.GetReturnValue().Set(true);
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (!device || !device->isLocked() || device->isUpdating() || !info[0]->IsFunction()) return;

  // A missing or unconvertible delay counts as 0; a conversion that throws
  // (a symbol, a throwing valueOf) must not reach the caller.
  uint32_t delayMs = 0;
  {
    Nan::TryCatch tryCatch;
    delayMs = Nan::To<uint32_t>(info[1]).FromMaybe(0);
  }
  QueueWorkerOf(info.Holder(), new LiveOutputWorker(new Nan::Callback(info[0].As<v8::Function>()),
                                                    device, delayMs));
}

NAN_METHOD(KestrinInterface::TerminateLua) {
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (info.Length() >= 1 && info[0]->IsFunction()) {
    // The callback form: the same stop on one of the addon's threads, its
    // answer to the callback; the call itself returns at once. Without a box,
    // or while an update holds the device, the callback gets false and
    // nothing is sent, as the synchronous form answers.
    info.GetReturnValue().Set(false);
    RunGuarded(
        [&] {
          auto* worker = new TerminateWorker(new Nan::Callback(info[0].As<v8::Function>()),
                                             device && !device->isUpdating() ? device : nullptr);
          QueueWorkerOf(info.Holder(), worker);
          info.GetReturnValue().Set(true);
        },
        [] {});
    return;
  }
  // No stop reaches a box that an update is flashing or restarting; the
  // device stays locked, as after a stop that found the box still busy.
  info.GetReturnValue().Set(device && !device->isUpdating() ? device->terminateLua() : false);
}

}  // namespace LibKestrin
