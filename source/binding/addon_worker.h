// The base of every worker: work that runs on one of the addon's threads
// (work_queue.h) and completes on the loop of the context that queued it.
// From queueing to destruction it is one asynchronous resource (named
// kWorkerResource), as async_hooks observers have always seen it; its
// callback runs inside a resource of its own name (async_frame.h).
#ifndef KESTRIN_BINDING_ADDON_WORKER_H
#define KESTRIN_BINDING_ADDON_WORKER_H

#include <napi.h>

namespace LibKestrin {

class AddonWorker {
 public:
  // On the context's thread; `callback` may be empty.
  AddonWorker(Napi::Env env, Napi::Function callback);
  virtual ~AddonWorker();
  AddonWorker(const AddonWorker&) = delete;
  AddonWorker& operator=(const AddonWorker&) = delete;

  // On an addon thread: touches no script value.
  virtual void Execute() = 0;

  // On the loop thread, while the context runs script: the callback, then
  // the callback reference goes.
  void WorkComplete();
  // On the loop thread, also once the context has stopped running script:
  // nothing of script is entered.
  void Destroy() { delete this; }

  // Keeps `receiver` (the script object whose method queued this) from
  // being reclaimed until this worker is destroyed: its box is not let go
  // while work it started is in flight.
  void HoldReceiver(Napi::Object receiver);

 protected:
  // With a handle scope open.
  virtual void HandleOKCallback() = 0;

  Napi::Env Env() const { return env; }
  // The callback given at construction (empty if none).
  Napi::Function Callback() const { return callback.Value(); }

 private:
  Napi::Env env;
  Napi::FunctionReference callback;
  Napi::AsyncContext resource;
  Napi::ObjectReference receiver;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ADDON_WORKER_H
