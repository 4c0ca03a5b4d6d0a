// updateBox of KestrinInterface: checks the arguments, locks the device and
// queues the update worker.
#include <memory>
#include <string>

#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/firmware_update_worker.h"
#include "binding/interface.h"
#include "binding/work_queue.h"
#include "kestrin/lock_hold.h"

namespace LibKestrin {

namespace {

// Only called on values already known to be numbers, so nothing can throw.
int int32Of(Napi::Value value) { return value.As<Napi::Number>().Int32Value(); }

}  // namespace

// updateBox(firmwareImage, firmwareSize, expectedFirmwareVersion,
//           bootLoaderImage, bootLoaderSize, expectedBootLoaderVersion, cb
//           [, progress])
// A string as bootLoaderImage selects two-image mode; anything else updates
// the firmware only, and arguments 5 and 6 are then ignored. `progress`
// (a function; undefined is none) gets the update's reports as it runs.
Napi::Value KestrinInterface::UpdateBox(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Boolean refused = Napi::Boolean::New(env, false);
  std::shared_ptr<kestrin> held = device;
  if (!held) return refused;

  if ((info.Length() != 7 && info.Length() != 8) || !info[6].IsFunction()) return refused;
  const bool reports = info.Length() == 8 && !info[7].IsUndefined();
  if (reports && !info[7].IsFunction()) return refused;
  if (!info[0].IsString()) return refused;
  const bool twoImages = info[3].IsString();
  if (!info[1].IsNumber() || !info[2].IsNumber()) return refused;
  if (twoImages && (!info[4].IsNumber() || !info[5].IsNumber())) return refused;

  // Image arguments can be large: memory that cannot be had for their copy
  // refuses the call before anything is locked or queued.
  std::string firmwareImage;
  std::string bootLoaderImage;
  if (!TextArgument(info, 0, firmwareImage)) return refused;
  if (twoImages && !TextArgument(info, 3, bootLoaderImage)) return refused;
  const int bootLoaderSize = twoImages ? int32Of(info[4]) : -1;
  const int expectedBootLoaderVersion = twoImages ? int32Of(info[5]) : -1;
  const int firmwareSize = int32Of(info[1]);
  const int expectedFirmwareVersion = int32Of(info[2]);

  // Another update or a procedure holds the box: nothing is queued and the
  // callback never runs, so report that nothing was started.
  if (held->isLocked()) return refused;

  // Updating first: workers leave the lock alone once they see it. Memory
  // that cannot be had for the worker gives both back: nothing was queued.
  LockHold lock(*held, LockHold::kUpdate);
  bool queued = false;
  FirmwareUpdateWorker* worker = nullptr;
  RunGuarded(
      [&] {
        worker = new FirmwareUpdateWorker(
            env, held, info[6].As<Napi::Function>(), std::move(firmwareImage), firmwareSize,
            expectedFirmwareVersion, std::move(bootLoaderImage), bootLoaderSize,
            expectedBootLoaderVersion, std::move(lock));
        if (reports) worker->ReportProgressTo(info[7].As<Napi::Function>());
        QueueWorkerOf(info.This().As<Napi::Object>(), worker);
        queued = true;
      },
      [&] { delete worker; });
  return Napi::Boolean::New(env, queued);
}

}  // namespace LibKestrin
