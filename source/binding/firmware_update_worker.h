// Installs a bootloader and/or a firmware image on one of the addon's
// threads (work_queue.h), then
// compares the versions the box reports with the expected ones, and hands
// one decimal result code to the callback.
#ifndef KESTRIN_BINDING_FIRMWARE_UPDATE_WORKER_H
#define KESTRIN_BINDING_FIRMWARE_UPDATE_WORKER_H

#include <memory>
#include <string>

#include <napi.h>

#include "binding/addon_worker.h"

#include "binding/update_progress.h"
#include "kestrin/lock_hold.h"

namespace LibKestrin {

class FirmwareUpdateWorker : public AddonWorker {
 public:
  // `lock` holds the device's locked and updating flags (taken by the
  // caller); this worker gives them back on the main thread before its
  // callback runs, or when it ends without one.
  FirmwareUpdateWorker(Napi::Env env, std::shared_ptr<kestrin> device, Napi::Function callback,
                       std::string firmwareImage, int firmwareSize, int expectedFirmwareVersion,
                       std::string bootLoaderImage, int bootLoaderSize,
                       int expectedBootLoaderVersion, LockHold lock);
  ~FirmwareUpdateWorker() override;

  // Before queueing: the device's progress reports go to `progress` too.
  void ReportProgressTo(Napi::Function function);
  // Before queueing: the callback gets the result as a number, not as text
  // (the promise layer's internal update).
  void AnswerWithNumber() { numeric = true; }

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  // The update sequences, run guarded by Execute: the update result
  // (kestrin_codes::update_result); tells which step it is in.
  int run(bool& inBootLoaderStep);
  std::shared_ptr<kestrin> device;
  int resultCode;
  bool numeric = false;
  std::string firmwareImage;
  int firmwareSize;
  int expectedFirmwareVersion;
  std::string bootLoaderImage;
  int bootLoaderSize;
  int expectedBootLoaderVersion;
  LockHold lock;
  std::unique_ptr<UpdateProgress> progress;  // none: nothing reported
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_FIRMWARE_UPDATE_WORKER_H
