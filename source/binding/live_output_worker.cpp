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
  // An idle box ends the live polling. A poll left over from before an
  // update must not unlock the device while the update flashes it.
  if (!device->isUpdating()) device->setLocked(boxBusy || transportBusy);
  if (!device->isLiveScript()) return;
  // The callback's flag tells of a collision anywhere in this poll, so a
  // caller can tell a collided status query (boxBusy false, still locked)
  // from the end of the script.
  bool fetchCollided = false;
  int more = device->fetchStdOut(&fetchCollided, false);
  transportBusy = transportBusy || fetchCollided;
  if (more < 0) {
    if (!fetchCollided)
      output = ErrorText(
          "FetchLiveData error. Probably the box was unplugged by the user.");
    return;
  }
  output = device->returnLiveBuffer();
}

void GetLiveLuaOutputAndState::HandleOKCallback() {
  if (closing) return;
  Nan::HandleScope scope;
  v8::Local<v8::Value> argv[] = {Nan::New(transportBusy),
                                 StringFromBytes(output), Nan::New(boxBusy)};
  InvokeInAsyncContext(*callback, kLuaLiveStateResource, 3, argv);
}

}  // namespace LibKestrin
