// The promise layer's upload (core_methods.cpp), all of it on one of the
// addon's threads: the wait for an idle box, the clearing of output an
// earlier script left on it, the lock and the upload. Until the upload
// begins it can be withdrawn, and then sends nothing more.
#ifndef KESTRIN_BINDING_CORE_UPLOAD_WORKER_H
#define KESTRIN_BINDING_CORE_UPLOAD_WORKER_H

#include <atomic>
#include <memory>
#include <string>

#include <napi.h>

#include "binding/addon_worker.h"
#include "kestrin/kestrin.h"

namespace LibKestrin {

class CoreUploadWorker : public AddonWorker {
 public:
  // Where the work stands; shared with the withdraw function script holds.
  enum Phase : int { kWaiting, kUploading, kWithdrawn, kGaveUp };
  using SharedPhase = std::shared_ptr<std::atomic<int>>;

  CoreUploadWorker(Napi::Env env, Napi::Function callback, std::shared_ptr<kestrin> device,
                   std::string envelope, bool live, SharedPhase phase);
  ~CoreUploadWorker() override;

  void Execute() override;

  // On any thread: true when the upload had not begun (it never will now):
  // withdrawn now or before, or the wait gave up.
  static bool Withdraw(std::atomic<int>& phase);

 protected:
  // The callback gets { uploaded, state, withdrawn, cleared }: whether the
  // script runs on the box; the state (a state:: code) the box was last
  // seen in, the one that ended the wait when it gave up; whether it was
  // withdrawn; false when output left on the idle box could not be cleared
  // (nothing was uploaded).
  void HandleOKCallback() override;

 private:
  // The wait: the last state seen; idle, or why it ended.
  int waitForIdle();

  std::shared_ptr<kestrin> device;
  std::string envelope;
  bool live;
  SharedPhase phase;
  int lastState;
  bool uploaded = false;
  bool cleared = true;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_CORE_UPLOAD_WORKER_H
