#include "binding/lua_output_worker.h"

#include <utility>

#include "binding/async_frame.h"
#include "binding/public_codes.h"

namespace LibKestrin {

namespace {
constexpr int kCollisionRetries = 6;
using namespace kestrin_codes::fetch_state;
using Result = kestrin::Result;
}  // namespace

LuaOutputWorker::LuaOutputWorker(Napi::Env env, Napi::Function callback,
                                 std::shared_ptr<kestrin> device, Napi::Function ended)
    : AddonWorker(env, callback),
      device(std::move(device)),
      state(kDone),
      ticket(this->device->registerPendingFetch()) {
  if (!ended.IsEmpty()) this->ended = Napi::Persistent(ended);
}

LuaOutputWorker::~LuaOutputWorker() {
  // Normally withdrawn in HandleOKCallback already.
  device->withdrawPendingFetch(ticket);
}

void LuaOutputWorker::Execute() {
  RunGuarded([this] { collect(); },
             [this] {
               // Out of memory (for the seal, most likely): as for a seal
               // that failed, the output stays in the device for a later
               // fetch, and so does the lock.
               state = kDone;
               output.clear();
             });
}

void LuaOutputWorker::collect() {
  if (device->isLiveScript()) {
    // Live output is polled, never collected as a result.
    state = kFailed;
    return;
  }
  int retries = kCollisionRetries;
  for (;;) {
    // A stopped fetch will never hand anything over: once cancelled it stops
    // polling, so it cannot take the output of a procedure started after the
    // stop out of the device's result buffer.
    if (device->isFetchCancelled(ticket)) return;
    bool busy = false;
    const Result answer = device->queryBusy(busy, kestrin::kUnansweredStatusRetries);
    if (answer != Result::ok && answer != Result::collided) {
      // Asked again and still no answer: the script may well run on, so
      // this is no end of it. What was fetched stays with the device.
      report(answer);
      return;
    }
    if (busy && !device->isTerminating()) {
      systemSleep(kestrin_codes::wait::kResultPollMs);
      // Most of a fetch's life is this sleep: a termination that came during
      // it ends the fetch before it exchanges anything more.
      if (device->isFetchCancelled(ticket)) return;
      const Result fetched = device->fetchStdOut(false);
      if (fetched == Result::ok) continue;
      if (fetched != Result::collided) {
        report(fetched);
        return;
      }
      if (retries == 0) {
        state = kFailed;
        return;
      }
      --retries;
      continue;
    }
    if (answer == Result::collided) {
      report(answer);
      return;
    }
    // One output fetch moves at most 50 replies: the script has ended, so
    // fetch until the box says it holds nothing more, or the result would
    // be cut and the rest left behind.
    for (bool more = true; more;) {
      const Result fetched = device->fetchStdOut(false, &more);
      if (fetched != Result::ok) {
        // A fetch that met another exchange (or another fetch) ended early;
        // what it read stays with the device for the next fetch, as after a
        // collided status query. Only a box that stopped answering gives ''.
        if (fetched == Result::collided) report(fetched);
        return;
      }
      if (device->isFetchCancelled(ticket)) return;
      // A box that never stops reporting more ends this once the result
      // buffer has reached its limit.
      if (device->outputFull()) break;
    }
    bool overflowed = false;
    output = device->returnBuffer(&overflowed);
    state = overflowed && !output.empty() ? kOverflowed : kDone;
    // A termination clears the lock itself once the box has stopped; an
    // update holds the lock until its own callback, so a fetch that ends
    // during one must not let other work onto the box mid-flash.
    if (!device->isTerminating() && !device->isUpdating()) device->setLocked(false);
    return;
  }
}

void LuaOutputWorker::report(Result ended) {
  state = static_cast<uint32_t>(FetchStateOf(ended));
  output = state == kCollided
               ? ErrorText("isBusy of fetchRetrnValue was true.")
               : ErrorText("FetchData error. Probably the box was unplugged by the user.");
}

void LuaOutputWorker::HandleOKCallback() {
  const Napi::Env env = Env();
  // Withdrawn first: after this no termination can cancel it, so the answer
  // is final.
  if (device->withdrawPendingFetch(ticket)) {
    // The caller may wait for this before new work: an upload meeting the
    // cancelled fetch's last exchange would fail.
    InvokeInAsyncContext(env, ended.Value(), kLuaStateResource, {});
    return;
  }
  InvokeInAsyncContext(env, Callback(), kLuaStateResource,
                       {StringFromBytes(env, output), Napi::Number::New(env, state)});
}

}  // namespace LibKestrin
