#include "binding/terminate_worker.h"

#include <utility>

#include "binding/async_frame.h"

namespace LibKestrin {

TerminateWorker::TerminateWorker(Napi::Env env, Napi::Function callback,
                                 std::shared_ptr<kestrin> device)
    : AddonWorker(env, callback), device(std::move(device)), stopped(false) {}

TerminateWorker::~TerminateWorker() = default;

void TerminateWorker::Execute() {
  // An update may have begun since the call: no stop reaches a box being
  // flashed or restarting (its exchanges would be refused anyway). A device
  // let go of meanwhile (close, connectBox, reclamation) fails its exchanges
  // at once, which ends the stop with false.
  if (!device || device->isUpdating()) return;
  RunGuarded([this] { stopped = device->terminateLua(); }, [this] { stopped = false; });
}

void TerminateWorker::HandleOKCallback() {
  const Napi::Env env = Env();
  InvokeInAsyncContext(env, Callback(), kTerminateLuaResource, {Napi::Boolean::New(env, stopped)});
}

}  // namespace LibKestrin
