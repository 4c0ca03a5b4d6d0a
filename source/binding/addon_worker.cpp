#include "binding/addon_worker.h"

#include "binding/async_frame.h"

namespace LibKestrin {

AddonWorker::AddonWorker(Napi::Env env, Napi::Function callback)
    : env(env), resource(env, kWorkerResource) {
  if (!callback.IsEmpty()) this->callback = Napi::Persistent(callback);
}

AddonWorker::~AddonWorker() = default;

void AddonWorker::WorkComplete() {
  Napi::HandleScope scope(env);
  HandleOKCallback();
  callback.Reset();
}

void AddonWorker::HoldReceiver(Napi::Object receiver) {
  this->receiver = Napi::Persistent(receiver);
}

}  // namespace LibKestrin
