#include "binding/live_output_worker.h"

#include <utility>

#include "binding/async_frame.h"

namespace LibKestrin {

GetLiveLuaOutputAndState::GetLiveLuaOutputAndState(
    Nan::Callback* callback, std::shared_ptr<kestrin> device, uint32_t delayMs)
    : Nan::AsyncWorker(callback),
      device(std::move(device)),
      delayMs(delayMs),
      boxBusy(false),
      transportBusy(false),
      closing(false) {}

GetLiveLuaOutputAndState::~GetLiveLuaOutputAndState() = default;

void GetLiveLuaOutputAndState::Execute() {
  systemSleep(delayMs);
  closing = device->isClosing();
  if (closing) return;
  boxBusy = device->isBusy(&transportBusy);
  bool stillRunning = boxBusy || transportBusy;
  if (device->isLiveScript()) fetchOutput(stillRunning);
  // An idle box whose output has all been handed over ends the live
  // polling. A poll left over from before an update must not unlock the
  // device while the update flashes it.
  if (!device->isUpdating()) device->setLocked(stillRunning);
}

void GetLiveLuaOutputAndState::fetchOutput(bool& stillRunning) {
  bool fetchCollided = false;
  int more = device->fetchStdOut(&fetchCollided, false);
  // One output fetch moves at most 50 replies. While the script runs the
  // next poll takes the rest; the poll that ends the polling must leave
  // nothing on the box.
  while (more > 0 && !stillRunning)
    more = device->fetchStdOut(&fetchCollided, false);
  // The callback's flag tells of a collision anywhere in this poll, so a
  // caller can tell a collided poll (boxBusy false, still locked) from the
  // end of the script.
  transportBusy = transportBusy || fetchCollided;
  if (more >= 0) {
    output = device->returnLiveBuffer();
  } else if (!fetchCollided) {
    output = ErrorText(
        "FetchLiveData error. Probably the box was unplugged by the user.");
  } else {
    // The last output of a finished script is still on the box: the next
    // poll must be let through to fetch it.
    stillRunning = true;
  }
}

void GetLiveLuaOutputAndState::HandleOKCallback() {
  if (closing) return;
  Nan::HandleScope scope;
  v8::Local<v8::Value> argv[] = {Nan::New(transportBusy),
                                 StringFromBytes(output), Nan::New(boxBusy)};
  InvokeInAsyncContext(*callback, kLuaLiveStateResource, 3, argv);
}

}  // namespace LibKestrin
