#include "binding/live_output_worker.h"

#include <utility>

#include "binding/async_frame.h"
#include "kestrin/wiped_buffer.h"

namespace LibKestrin {

namespace {
constexpr char kLiveFetchError[] =
    "FetchLiveData error. Probably the box was unplugged by the user.";
}  // namespace

LiveOutputWorker::LiveOutputWorker(Napi::Env env, Napi::Function callback,
                                   std::shared_ptr<kestrin> device, uint32_t delayMs)
    : AddonWorker(env, callback),
      device(std::move(device)),
      delayMs(delayMs),
      boxBusy(false),
      collided(false),
      closing(false),
      overflowed(false) {}

// The plain output handed over must not stay in freed memory.
LiveOutputWorker::~LiveOutputWorker() { kestrin_detail::wipeText(output); }

void LiveOutputWorker::Execute() {
  // Any delay is waited out in full, but close, process exit and the end of
  // the instance's thread end it at once: a poll may not hold one of the
  // addon's threads, or the process, for as long as the caller asked.
  device->waitUnlessEnded(delayMs);
  closing = device->isClosing();
  if (closing) return;
  bool stillRunning = true;
  RunGuarded(
      [&] {
        bool busy = false;
        const kestrin::Result answer = device->queryBusy(busy, kestrin::kUnansweredStatusRetries);
        collided = answer == kestrin::Result::collided;
        if (answer != kestrin::Result::ok && !collided) {
          // Asked again and still no answer: no end of the script, but a
          // failure. As a stop that cannot ask the box, it unlocks (the box
          // counts as lost): nothing stays locked behind it. Nothing is
          // fetched, so no output is handed over with the failure.
          output = ErrorText(kLiveFetchError);
          stillRunning = false;
          return;
        }
        boxBusy = busy;
        stillRunning = boxBusy || collided;
        if (device->isLiveScript()) fetchOutput(stillRunning);
      },
      [&] {
        // Out of memory: a poll that could not finish, told as a collided
        // one (true, '', device still locked), so the next poll goes on.
        kestrin_detail::wipeText(output);
        collided = true;
        stillRunning = true;
      });
  // An idle box whose output has all been handed over ends the live
  // polling. A poll left over from before an update must not unlock the
  // device while the update flashes it.
  if (!device->isUpdating()) device->setLocked(stillRunning);
}

void LiveOutputWorker::fetchOutput(bool& stillRunning) {
  bool more = false;
  kestrin::Result fetched = device->fetchStdOut(false, &more);
  // One output fetch moves at most 50 replies. While the script runs the
  // next poll takes the rest; the poll that ends the polling must leave
  // nothing on the box.
  // A box that never stops reporting more ends this once the buffer has
  // reached its limit.
  while (fetched == kestrin::Result::ok && more && !stillRunning && !device->outputFull())
    fetched = device->fetchStdOut(false, &more);
  // The callback's flag tells of a collision anywhere in this poll, so a
  // caller can tell a collided poll (boxBusy false, still locked) from the
  // end of the script.
  const bool fetchCollided = fetched == kestrin::Result::collided;
  collided = collided || fetchCollided;
  if (fetched == kestrin::Result::ok) {
    // Until the script has ended, a character cut between two polls is
    // handed over whole with the next one.
    output = device->returnLiveBuffer(stillRunning, &overflowed);
  } else if (!fetchCollided) {
    output = ErrorText(kLiveFetchError);
  } else {
    // The last output of a finished script is still on the box: the next
    // poll must be let through to fetch it.
    stillRunning = true;
  }
}

void LiveOutputWorker::HandleOKCallback() {
  const Napi::Env env = Env();
  if (closing) return;
  // A fourth argument only for a poll whose output passed the limit: every
  // other poll keeps its three.
  const Napi::Value collidedFlag = Napi::Boolean::New(env, collided);
  const Napi::Value text = StringFromBytes(env, output);
  const Napi::Value busyFlag = Napi::Boolean::New(env, boxBusy);
  if (overflowed) {
    InvokeInAsyncContext(env, Callback(), kLuaLiveStateResource,
                         {collidedFlag, text, busyFlag, Napi::Boolean::New(env, true)});
  } else {
    InvokeInAsyncContext(env, Callback(), kLuaLiveStateResource, {collidedFlag, text, busyFlag});
  }
}

}  // namespace LibKestrin
