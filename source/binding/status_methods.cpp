// The status queries: state code, bootloader flag, versions, type, serial,
// the module's version and the two flags that always read false. The state
// and the versions also have a callback form (answer_worker.h).
#include <memory>
#include <string>

#include "binding/answer_worker.h"
#include "binding/async_frame.h"
#include "binding/interface.h"
#include "binding/public_codes.h"

namespace LibKestrin {

namespace {

constexpr char kModuleVersion[] = "2.4.0";
constexpr char kNoBox[] = "No Box";

namespace state = kestrin_codes::state;
using kestrin_codes::version::kNoAnswer;
using kestrin_codes::version::kUnknown;

// The status methods sleep not at all: their deadline is the allowance for
// their exchanges (a connection check that finds output pending reads it).
constexpr unsigned int kStatusDeadlineMs = CallDeadline::kExchangeAllowanceMs;

std::string VersionText(int bootLoaderVersion, int firmwareVersion) {
  return "bl:" + std::to_string(bootLoaderVersion) + ";fw:" + std::to_string(firmwareVersion) + ";";
}

// getState's answer; the callback form works it out on an addon thread.
int StateCode(kestrin* device) {
  CallDeadline deadline(kStatusDeadlineMs);
  if (device == nullptr) return state::kNoDevice;
  if (!device->isConnected()) return state::kNotConnected;
  if (device->isLocked()) return state::kLocked;
  const bool inBootLoader = device->isInBootLoader();
  // A collision with a worker's exchange means the box is in use; a query
  // that failed otherwise tells nothing of an idle box: the box did not
  // answer, as at the connection check.
  bool busy = false;
  const kestrin::Result answer = device->queryBusy(busy);
  return StateOfBusyQuery(answer, busy, inBootLoader);
}

// getFirmwareVersion's answer, the bootloader's version first.
std::string Versions(kestrin* device) {
  CallDeadline deadline(kStatusDeadlineMs);
  int bootLoaderVersion = kUnknown;
  int firmwareVersion = kUnknown;
  if (device != nullptr) {
    bootLoaderVersion = device->getBootLoaderVersion();
    firmwareVersion = device->getFirmwareVersion();
  }
  return VersionText(bootLoaderVersion, firmwareVersion);
}

}  // namespace

NAN_METHOD(KestrinInterface::GetState) {
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (info.Length() >= 1 && info[0]->IsFunction()) {
    QueueAnswer<int>(info, info[0].As<v8::Function>(), kStateResource, state::kNotConnected,
                     [device] { return StateCode(device.get()); });
    return;
  }
  info.GetReturnValue().Set(Nan::New<v8::Number>(StateCode(device.get())));
}

NAN_METHOD(KestrinInterface::IsBoxInBootLoader) {
  CallDeadline deadline(kStatusDeadlineMs);
  std::shared_ptr<kestrin> device = DeviceOf(info);
  info.GetReturnValue().Set(device != nullptr && device->isInBootLoader() ? 1 : 0);
}

NAN_METHOD(KestrinInterface::GetFirmwareVersion) {
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (info.Length() >= 1 && info[0]->IsFunction()) {
    QueueAnswer<std::string>(info, info[0].As<v8::Function>(), kFirmwareVersionResource,
                             VersionText(kNoAnswer, kNoAnswer),
                             [device] { return Versions(device.get()); });
    return;
  }
  info.GetReturnValue().Set(StringFromBytes(Versions(device.get())));
}

NAN_METHOD(KestrinInterface::GetVersion) {
  info.GetReturnValue().Set(Nan::New(kModuleVersion).ToLocalChecked());
}

NAN_METHOD(KestrinInterface::getKestrinType) {
  std::shared_ptr<kestrin> device = DeviceOf(info);
  const int type = device != nullptr ? device->getType() : kestrin_codes::box_type::kUnknown;
  info.GetReturnValue().Set(StringFromBytes(std::to_string(type)));
}

NAN_METHOD(KestrinInterface::GetSerialNumber) {
  CallDeadline deadline(kStatusDeadlineMs);
  std::shared_ptr<kestrin> device = DeviceOf(info);
  info.GetReturnValue().Set(
      StringFromBytes(device != nullptr ? device->getSerialNumber() : kNoBox));
}

// The lock reaches scripts through getState (423), not here.
NAN_METHOD(KestrinInterface::IsLocked) { info.GetReturnValue().Set(false); }

// Never asks the box (getState reports a busy box as 210). A single
// function argument is called back at once with (false, false).
NAN_METHOD(KestrinInterface::IsBusy) {
  info.GetReturnValue().Set(false);
  if (info.Length() != 1 || !info[0]->IsFunction()) return;
  Nan::Callback callback(info[0].As<v8::Function>());
  v8::Local<v8::Value> argv[2] = {Nan::False(), Nan::False()};
  InvokeInAsyncContext(callback, kInterfaceEncryptResource, 2, argv);
}

}  // namespace LibKestrin
