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
#include "binding/work_queue.h"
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

Napi::Value KestrinInterface::ProcessProcedure(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Boolean refused = Napi::Boolean::New(env, false);
  if (info.Length() != 3 || !info[0].IsString() || !info[1].IsFunction() || !info[2].IsBoolean())
    return refused;
  std::shared_ptr<kestrin> held = device;
  if (!held) return refused;
  // An update holds the device until its callback, which cannot run while
  // this thread waits: the answer is "still locked" at once, and nothing
  // (no output fetch, no stop) reaches a box being flashed or restarting.
  if (held->isUpdating()) return refused;

  // The envelope ends at its first zero character. Memory that cannot be
  // had for its copy refuses the call before the box is asked anything.
  std::string envelope;
  if (!TextArgument(info, 0, envelope)) return refused;
  envelope.resize(std::strlen(envelope.c_str()));
  const bool live = info[2].As<Napi::Boolean>().Value();
  CallDeadline deadline(procedureDeadlineMs(live));

  // Output left on the box by an earlier script must not reach this one.
  // While the device is locked, though, that output belongs to a procedure
  // whose result is still to be collected: it is dropped only once the lock
  // has gone (its fetch has handed everything over, or a stop dropped it).
  // Dropped before the wait too, so that a script blocked on a full queue
  // can end. What the idle box still holds after the wait the worker drops
  // before its upload (a box that cannot be cleared gets no script).
  const bool owned = held->isLocked();
  if (!owned) held->fetchStdOut(true);
  bool collided = false;
  if (!waitForIdleBox(*held, live, collided)) return refused;
  LockHold lock(*held, LockHold::kProcedure);

  // Memory that cannot be had for the worker gives the lock back: nothing
  // was queued.
  bool queued = false;
  ProcessProcedureWorker* worker = nullptr;
  Napi::Function callback = info[1].As<Napi::Function>();
  Napi::Value thrown;
  RunGuarded(
      [&] {
        worker = new ProcessProcedureWorker(env, callback, held, std::move(envelope), live,
                                            std::move(lock));
        if (collided) {
          // The box's state is unknown: tell the caller at once; the worker
          // reports the upload itself later. Should the notice throw, the
          // upload is queued all the same, and the caller gets the exception.
          InvokeInAsyncContext(env, callback, kInterfaceProcessProcedureResource,
                               {Napi::Boolean::New(env, false), Napi::Boolean::New(env, true)},
                               CalledFrom::kMethod);
          if (env.IsExceptionPending()) thrown = env.GetAndClearPendingException().Value();
        }
        QueueWorkerOf(info.This().As<Napi::Object>(), worker);
        queued = true;
      },
      [&] { delete worker; });
  if (!thrown.IsEmpty()) {
    napi_throw(env, thrown);
    return Napi::Value();
  }
  return Napi::Boolean::New(env, queued);
}

Napi::Value KestrinInterface::GetLuaOutputAndState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<kestrin> held = device;
  if (!held || !info[0].IsFunction()) return Napi::Boolean::New(env, false);
  // During an update there is no result to fetch, and the fetch's exchanges
  // would break the transfer.
  if (held->isUpdating()) return Napi::Boolean::New(env, false);

  // A second function hears of the end of a fetch that a stop cancelled.
  Napi::Function ended = info[1].IsFunction() ? info[1].As<Napi::Function>() : Napi::Function();
  auto* worker = new LuaOutputWorker(env, info[0].As<Napi::Function>(), held, ended);
  QueueWorkerOf(info.This().As<Napi::Object>(), worker);
  return Napi::Boolean::New(env, true);
}

Napi::Value KestrinInterface::GetLiveLuaOutputAndState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Boolean answer = Napi::Boolean::New(env, true);
  std::shared_ptr<kestrin> held = device;
  if (!held || !held->isLocked() || held->isUpdating() || !info[0].IsFunction()) return answer;

  // A missing or unconvertible delay counts as 0; a conversion that throws
  // (a symbol, a throwing valueOf) must not reach the caller.
  uint32_t delayMs = 0;
  napi_value number = nullptr;
  if (napi_coerce_to_number(env, info[1], &number) != napi_ok ||
      napi_get_value_uint32(env, number, &delayMs) != napi_ok)
    delayMs = 0;
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  QueueWorkerOf(info.This().As<Napi::Object>(),
                new LiveOutputWorker(env, info[0].As<Napi::Function>(), held, delayMs));
  return answer;
}

Napi::Value KestrinInterface::TerminateLua(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<kestrin> held = device;
  if (info.Length() >= 1 && info[0].IsFunction()) {
    // The callback form: the same stop on one of the addon's threads, its
    // answer to the callback; the call itself returns at once. Without a box,
    // or while an update holds the device, the callback gets false and
    // nothing is sent, as the synchronous form answers.
    bool queued = false;
    RunGuarded(
        [&] {
          auto* worker = new TerminateWorker(env, info[0].As<Napi::Function>(),
                                             held && !held->isUpdating() ? held : nullptr);
          QueueWorkerOf(info.This().As<Napi::Object>(), worker);
          queued = true;
        },
        [] {});
    return Napi::Boolean::New(env, queued);
  }
  // No stop reaches a box that an update is flashing or restarting; the
  // device stays locked, as after a stop that found the box still busy.
  return Napi::Boolean::New(env, held && !held->isUpdating() ? held->terminateLua() : false);
}

}  // namespace LibKestrin
