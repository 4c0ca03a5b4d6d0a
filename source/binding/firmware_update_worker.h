// Installs a bootloader and/or a firmware image on a pool thread, then
// compares the versions the box reports with the expected ones, and hands
// one decimal result code to the callback.
#ifndef KESTRIN_BINDING_FIRMWARE_UPDATE_WORKER_H
#define KESTRIN_BINDING_FIRMWARE_UPDATE_WORKER_H

#include <memory>
#include <string>

#include <nan.h>

#include "kestrin/kestrin.h"

namespace LibKestrin {

class KestrinFirmwareUpdate : public Nan::AsyncWorker {
 public:
  // The caller has set the device's locked and updating flags; this worker
  // clears both on the main thread before its callback runs.
  KestrinFirmwareUpdate(std::shared_ptr<kestrin> device,
                        Nan::Callback* callback, std::string firmwareImage,
                        int firmwareSize, int expectedFirmwareVersion,
                        std::string bootLoaderImage, int bootLoaderSize,
                        int expectedBootLoaderVersion);
  ~KestrinFirmwareUpdate() override;

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  // The update sequences, run guarded by Execute; tells which step it is in.
  void run(bool& inBootLoaderStep);
  std::shared_ptr<kestrin> device;
  int resultCode;
  std::string firmwareImage;
  int firmwareSize;
  int expectedFirmwareVersion;
  std::string bootLoaderImage;
  int bootLoaderSize;
  int expectedBootLoaderVersion;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_FIRMWARE_UPDATE_WORKER_H
