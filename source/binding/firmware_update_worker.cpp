#include "binding/firmware_update_worker.h"

#include <string>
#include <utility>

#include "binding/async_frame.h"
#include "binding/public_codes.h"

namespace LibKestrin {

namespace {
using Result = kestrin::Result;
namespace result = kestrin_codes::update_result;
using kestrin_codes::flash_target::kBootLoader;
using kestrin_codes::flash_target::kFirmware;
using kestrin_codes::version::kUnknown;
}  // namespace

FirmwareUpdateWorker::FirmwareUpdateWorker(Napi::Env env, std::shared_ptr<kestrin> device,
                                           Napi::Function callback, std::string firmwareImage,
                                           int firmwareSize, int expectedFirmwareVersion,
                                           std::string bootLoaderImage, int bootLoaderSize,
                                           int expectedBootLoaderVersion, LockHold lock)
    : AddonWorker(env, callback),
      device(std::move(device)),
      resultCode(result::kOk),
      firmwareImage(std::move(firmwareImage)),
      firmwareSize(firmwareSize),
      expectedFirmwareVersion(expectedFirmwareVersion),
      bootLoaderImage(std::move(bootLoaderImage)),
      bootLoaderSize(bootLoaderSize),
      expectedBootLoaderVersion(expectedBootLoaderVersion),
      lock(std::move(lock)) {}

FirmwareUpdateWorker::~FirmwareUpdateWorker() = default;

namespace {
// For the length of the update its exchanges wait out a status query of the
// script thread instead of failing a transfer or a mode switch halfway.
class PriorityScope {
 public:
  explicit PriorityScope(kestrin& device) : device(device) { device.setPriorityThread(true); }
  ~PriorityScope() { device.setPriorityThread(false); }

 private:
  kestrin& device;
};
}  // namespace

void FirmwareUpdateWorker::ReportProgressTo(Napi::Function function) {
  progress = std::make_unique<UpdateProgress>(Env(), function);
}

namespace {
// The device reports to this update's progress while it runs, and to
// nothing once it has ended.
class ProgressScope {
 public:
  ProgressScope(kestrin& device, UpdateProgress* progress) : device(device), active(progress) {
    if (active == nullptr) return;
    device.registerCallbackFirmwareFlash(
        [progress](const kestrin::UpdateProgress& report) { progress->report(report); });
  }
  ~ProgressScope() {
    if (active != nullptr) device.registerCallbackFirmwareFlash(nullptr);
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  kestrin& device;
  UpdateProgress* active;
};
}  // namespace

void FirmwareUpdateWorker::Execute() {
  PriorityScope priority(*device);
  ProgressScope reporting(*device, progress.get());
  // Memory that cannot be had for an image (or anything else thrown) ends
  // the update as a failed step of the sequence it happened in.
  bool inBootLoaderStep = false;
  RunGuarded([&] { resultCode = run(inBootLoaderStep); },
             [&] {
               resultCode = UpdateResultOf(Result::failed, inBootLoaderStep ? UpdateStep::bootLoader
                                                                            : UpdateStep::firmware);
             });
}

int FirmwareUpdateWorker::run(bool& inBootLoaderStep) {
  // The first failing step decides the code; codes never combine.
  const bool bootLoaderStep = !bootLoaderImage.empty() && bootLoaderSize != 0;
  const bool firmwareStep = !firmwareImage.empty() && firmwareSize != 0;

  // The bootloader step changes the box before the firmware step looks at
  // its image: with both, both images are checked first, in step order.
  if (bootLoaderStep && firmwareStep) {
    const Result bootLoaderImageFits = kestrin::checkUpdateImage(
        bootLoaderImage, static_cast<unsigned int>(bootLoaderSize), kBootLoader);
    if (bootLoaderImageFits != Result::ok)
      return UpdateResultOf(bootLoaderImageFits, UpdateStep::bootLoader);
    const Result firmwareImageFits = kestrin::checkUpdateImage(
        firmwareImage, static_cast<unsigned int>(firmwareSize), kFirmware);
    if (firmwareImageFits != Result::ok)
      return UpdateResultOf(firmwareImageFits, UpdateStep::firmware);
  }

  if (bootLoaderStep) {
    inBootLoaderStep = true;
    if (progress) progress->beginStep(UpdateProgress::Step::kBootLoader);
    const Result updated =
        device->updateBootLoader(bootLoaderImage, static_cast<unsigned int>(bootLoaderSize), false);
    if (updated != Result::ok) return UpdateResultOf(updated, UpdateStep::bootLoader);
  }

  inBootLoaderStep = false;
  if (firmwareStep) {
    if (progress) progress->beginStep(UpdateProgress::Step::kFirmware);
    const Result updated =
        device->updateFirmware(firmwareImage, static_cast<unsigned int>(firmwareSize));
    if (updated != Result::ok) return UpdateResultOf(updated, UpdateStep::firmware);
  }

  if (bootLoaderStep && expectedBootLoaderVersion != kUnknown &&
      device->getBootLoaderVersion() != expectedBootLoaderVersion)
    return result::kBootLoaderVersionMismatch;

  if (expectedFirmwareVersion != kUnknown &&
      device->getFirmwareVersion() != expectedFirmwareVersion)
    return result::kFirmwareVersionMismatch;
  return result::kOk;
}

void FirmwareUpdateWorker::HandleOKCallback() {
  const Napi::Env env = Env();
  const std::string text = std::to_string(resultCode);
  // Given back before the callback so that it may start other work at once.
  lock.giveBack();
  // What is still waiting (its notice was delivered already) comes first.
  if (progress) progress->Deliver();
  InvokeInAsyncContext(
      env, Callback(), kFirmwareUpdateResource,
      {numeric ? Napi::Value(Napi::Number::New(env, resultCode)) : StringFromBytes(env, text)});
}

}  // namespace LibKestrin
