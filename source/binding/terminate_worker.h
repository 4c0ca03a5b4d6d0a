// The callback form of terminateLua: the stop, with its retries and polls,
// runs on one of the addon's threads instead of holding the event loop.
#ifndef KESTRIN_BINDING_TERMINATE_WORKER_H
#define KESTRIN_BINDING_TERMINATE_WORKER_H

#include <memory>

#include <napi.h>

#include "binding/addon_worker.h"

#include "kestrin/kestrin.h"

namespace LibKestrin {

class TerminateWorker : public AddonWorker {
 public:
  // `device` may be empty (no box): the callback then gets false, and so it
  // does when an update holds the device, with nothing sent.
  TerminateWorker(Napi::Env env, Napi::Function callback, std::shared_ptr<kestrin> device);
  ~TerminateWorker() override;

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  std::shared_ptr<kestrin> device;
  bool stopped;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_TERMINATE_WORKER_H
