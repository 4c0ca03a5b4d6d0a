#include "binding/firmware_update_worker.h"

#include <cstdio>
#include <utility>

#include "binding/async_frame.h"

namespace LibKestrin {

namespace {
// Codes of the update sequences.
constexpr int kSequenceOk = 0;
constexpr int kSequenceDecryptFailed = 1;
constexpr int kSequenceFailed = 2;
constexpr int kSequenceNotConnected = 4;
constexpr int kSequenceBadLength = 8;
constexpr int kFirmwareTarget = 0;
constexpr int kBootLoaderTarget = 1;
}  // namespace

KestrinFirmwareUpdate::KestrinFirmwareUpdate(
    std::shared_ptr<kestrin> device, Nan::Callback* callback,
    std::string firmwareImage, int firmwareSize, int expectedFirmwareVersion,
    std::string bootLoaderImage, int bootLoaderSize,
    int expectedBootLoaderVersion)
    : Nan::AsyncWorker(callback),
      device(std::move(device)),
      resultCode(0),
      firmwareImage(std::move(firmwareImage)),
      firmwareSize(firmwareSize),
      expectedFirmwareVersion(expectedFirmwareVersion),
      bootLoaderImage(std::move(bootLoaderImage)),
      bootLoaderSize(bootLoaderSize),
      expectedBootLoaderVersion(expectedBootLoaderVersion) {}

KestrinFirmwareUpdate::~KestrinFirmwareUpdate() = default;

namespace {
// For the length of the update its exchanges wait out a status query of the
// script thread instead of failing a transfer or a mode switch halfway.
class PriorityScope {
 public:
  explicit PriorityScope(kestrin& device) : device(device) {
    device.setPriorityThread(true);
  }
  ~PriorityScope() { device.setPriorityThread(false); }

 private:
  kestrin& device;
};
}  // namespace

void KestrinFirmwareUpdate::Execute() {
  PriorityScope priority(*device);
  // Memory that cannot be had for an image (or anything else thrown) ends
  // the update as a failed step of the sequence it happened in: 10 for the
  // bootloader step, else 20.
  bool inBootLoaderStep = false;
  RunGuarded([&] { run(inBootLoaderStep); },
             [&] { resultCode = inBootLoaderStep ? 10 : 20; });
}

void KestrinFirmwareUpdate::run(bool& inBootLoaderStep) {
  // The first failing step decides the code; codes never combine.
  const bool bootLoaderStep = !bootLoaderImage.empty() && bootLoaderSize != 0;
  const bool firmwareStep = !firmwareImage.empty() && firmwareSize != 0;

  // The bootloader step changes the box before the firmware step looks at
  // its image: with both, both images are checked first, in step order.
  if (bootLoaderStep && firmwareStep) {
    switch (kestrin::checkUpdateImage(
        bootLoaderImage, static_cast<unsigned int>(bootLoaderSize),
        kBootLoaderTarget)) {
      case kSequenceDecryptFailed: resultCode = 1; return;
      case kSequenceBadLength: resultCode = 1000; return;
      default: break;
    }
    switch (kestrin::checkUpdateImage(
        firmwareImage, static_cast<unsigned int>(firmwareSize),
        kFirmwareTarget)) {
      case kSequenceDecryptFailed: resultCode = 2; return;
      case kSequenceBadLength: resultCode = 2000; return;
      default: break;
    }
  }

  if (bootLoaderStep) {
    inBootLoaderStep = true;
    switch (device->updateBootLoader(
        bootLoaderImage, static_cast<unsigned int>(bootLoaderSize), false)) {
      case kSequenceDecryptFailed: resultCode += 1; break;
      case kSequenceFailed: resultCode += 10; break;
      case kSequenceNotConnected: resultCode = 999; return;
      // The size given does not match the image, or the image does not fit
      // the area: nothing was written, and that is no success.
      case kSequenceBadLength: resultCode += 1000; break;
      default: break;
    }
    if (resultCode != kSequenceOk) return;
  }

  inBootLoaderStep = false;
  if (firmwareStep) {
    switch (device->updateFirmware(firmwareImage,
                                   static_cast<unsigned int>(firmwareSize))) {
      case kSequenceDecryptFailed: resultCode += 2; break;
      case kSequenceFailed: resultCode += 20; break;
      case kSequenceNotConnected: resultCode = 888; return;
      case kSequenceBadLength: resultCode += 2000; break;
      default: break;
    }
    if (resultCode != kSequenceOk) return;
  }

  if (bootLoaderStep && expectedBootLoaderVersion != -1 &&
      device->getBootLoaderVersion() != expectedBootLoaderVersion) {
    resultCode += 100;
    return;
  }

  if (expectedFirmwareVersion != -1 &&
      device->getFirmwareVersion() != expectedFirmwareVersion)
    resultCode += 200;
}

void KestrinFirmwareUpdate::HandleOKCallback() {
  char text[16];
  std::snprintf(text, sizeof text, "%i", resultCode);
  // Cleared before the callback so that it may start other work at once;
  // updating first, so no one sees an unlocked device that still updates.
  device->setUpdating(false);
  device->setLocked(false);
  Nan::HandleScope scope;
  v8::Local<v8::Value> argv[] = {Nan::New(text).ToLocalChecked()};
  InvokeInAsyncContext(*callback, kFirmwareUpdateResource, 1, argv);
}

}  // namespace LibKestrin
