// updateBox of KestrinInterface: checks the arguments, locks the device and
// queues the update worker.
#include <memory>
#include <string>

#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/firmware_update_worker.h"
#include "binding/interface.h"
#include "kestrin/lock_hold.h"

namespace LibKestrin {

namespace {

// Only called on values already known to be numbers, so nothing can throw.
int int32Of(v8::Local<v8::Value> value) { return Nan::To<int32_t>(value).FromMaybe(0); }

}  // namespace

// updateBox(firmwareImage, firmwareSize, expectedFirmwareVersion,
//           bootLoaderImage, bootLoaderSize, expectedBootLoaderVersion, cb
//           [, progress])
// A string as bootLoaderImage selects two-image mode; anything else updates
// the firmware only, and arguments 5 and 6 are then ignored. `progress`
// (a function; undefined is none) gets the update's reports as it runs.
NAN_METHOD(KestrinInterface::UpdateBox) {
  info.GetReturnValue().Set(false);
  std::shared_ptr<kestrin> device = DeviceOf(info);
  if (!device) return;

  if ((info.Length() != 7 && info.Length() != 8) || !info[6]->IsFunction()) return;
  const bool reports = info.Length() == 8 && !info[7]->IsUndefined();
  if (reports && !info[7]->IsFunction()) return;
  if (!info[0]->IsString()) return;
  const bool twoImages = info[3]->IsString();
  if (!info[1]->IsNumber() || !info[2]->IsNumber()) return;
  if (twoImages && (!info[4]->IsNumber() || !info[5]->IsNumber())) return;

  // Image arguments can be large: memory that cannot be had for their copy
  // refuses the call before anything is locked or queued.
  std::string firmwareImage;
  std::string bootLoaderImage;
  if (!TextArgument(info, 0, firmwareImage)) return;
  if (twoImages && !TextArgument(info, 3, bootLoaderImage)) return;
  const int bootLoaderSize = twoImages ? int32Of(info[4]) : -1;
  const int expectedBootLoaderVersion = twoImages ? int32Of(info[5]) : -1;
  const int firmwareSize = int32Of(info[1]);
  const int expectedFirmwareVersion = int32Of(info[2]);

  // Another update or a procedure holds the box: nothing is queued and the
  // callback never runs, so report that nothing was started.
  if (device->isLocked()) return;

  // Updating first: workers leave the lock alone once they see it. Memory
  // that cannot be had for the worker gives both back: nothing was queued.
  LockHold lock(*device, LockHold::kUpdate);
  bool queued = false;
  FirmwareUpdateWorker* worker = nullptr;
  RunGuarded(
      [&] {
        auto* callback = new Nan::Callback(info[6].As<v8::Function>());
        worker = new FirmwareUpdateWorker(
            device, callback, std::move(firmwareImage), firmwareSize, expectedFirmwareVersion,
            std::move(bootLoaderImage), bootLoaderSize, expectedBootLoaderVersion, std::move(lock));
        if (reports) worker->ReportProgressTo(info[7].As<v8::Function>());
        QueueWorkerOf(info.Holder(), worker);
        queued = true;
      },
      [&] { delete worker; });
  if (!queued) return;
  info.GetReturnValue().Set(true);
}

}  // namespace LibKestrin
