// The status queries: state code, bootloader flag, versions, type, serial,
// the module's version and the two flags that always read false. The state
// and the versions also have a callback form (answer_worker.h).
#include <memory>
#include <string>

#include "binding/answer_worker.h"
#include "binding/async_frame.h"
#include "binding/core.h"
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

}  // namespace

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
BoxVersions VersionsOf(kestrin* device) {
  CallDeadline deadline(kStatusDeadlineMs);
  BoxVersions versions{kUnknown, kUnknown};
  if (device != nullptr) {
    versions.bootLoader = device->getBootLoaderVersion();
    versions.firmware = device->getFirmwareVersion();
  }
  return versions;
}

namespace {

std::string Versions(kestrin* device) {
  const BoxVersions versions = VersionsOf(device);
  return VersionText(versions.bootLoader, versions.firmware);
}

}  // namespace

Napi::Value KestrinInterface::GetState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<kestrin> held = device;
  if (info.Length() >= 1 && info[0].IsFunction()) {
    return Napi::Boolean::New(
        env, QueueAnswer<int>(info, info[0].As<Napi::Function>(), kStateResource,
                              state::kNotConnected, [held] { return StateCode(held.get()); }));
  }
  return Napi::Number::New(env, StateCode(held.get()));
}

Napi::Value KestrinInterface::IsBoxInBootLoader(const Napi::CallbackInfo& info) {
  CallDeadline deadline(kStatusDeadlineMs);
  std::shared_ptr<kestrin> held = device;
  return Napi::Number::New(info.Env(), held != nullptr && held->isInBootLoader() ? 1 : 0);
}

Napi::Value KestrinInterface::GetFirmwareVersion(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<kestrin> held = device;
  if (info.Length() >= 1 && info[0].IsFunction()) {
    return Napi::Boolean::New(
        env, QueueAnswer<std::string>(info, info[0].As<Napi::Function>(), kFirmwareVersionResource,
                                      VersionText(kNoAnswer, kNoAnswer),
                                      [held] { return Versions(held.get()); }));
  }
  return StringFromBytes(env, Versions(held.get()));
}

Napi::Value KestrinInterface::GetVersion(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kModuleVersion);
}

Napi::Value KestrinInterface::GetKestrinType(const Napi::CallbackInfo& info) {
  const int type = device != nullptr ? device->getType() : kestrin_codes::box_type::kUnknown;
  return StringFromBytes(info.Env(), std::to_string(type));
}

Napi::Value KestrinInterface::GetSerialNumber(const Napi::CallbackInfo& info) {
  CallDeadline deadline(kStatusDeadlineMs);
  std::shared_ptr<kestrin> held = device;
  return StringFromBytes(info.Env(), held != nullptr ? held->getSerialNumber() : kNoBox);
}

// The lock reaches scripts through getState (423), not here.
Napi::Value KestrinInterface::IsLocked(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), false);
}

// Never asks the box (getState reports a busy box as 210). A single
// function argument is called back at once with (false, false).
Napi::Value KestrinInterface::IsBusy(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() == 1 && info[0].IsFunction()) {
    InvokeInAsyncContext(env, info[0].As<Napi::Function>(), kInterfaceEncryptResource,
                         {Napi::Boolean::New(env, false), Napi::Boolean::New(env, false)},
                         CalledFrom::kMethod);
  }
  return Napi::Boolean::New(env, false);
}

}  // namespace LibKestrin
