// One poll of a live script's output on one of the addon's threads
// (work_queue.h): after the caller's delay, asks whether the box still runs the script and hands
// over the plain output printed since the previous poll.
#ifndef KESTRIN_BINDING_LIVE_OUTPUT_WORKER_H
#define KESTRIN_BINDING_LIVE_OUTPUT_WORKER_H

#include <cstdint>
#include <memory>
#include <string>

#include <napi.h>

#include "binding/addon_worker.h"

#include "kestrin/kestrin.h"

namespace LibKestrin {

class LiveOutputWorker : public AddonWorker {
 public:
  LiveOutputWorker(Napi::Env env, Napi::Function callback, std::shared_ptr<kestrin> device,
                   uint32_t delayMs);
  ~LiveOutputWorker() override;

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  // Moves the live output printed since the last poll into `output`.
  void fetchOutput(bool& stillRunning);

  std::shared_ptr<kestrin> device;
  uint32_t delayMs;
  std::string output;
  bool boxBusy;
  bool collided;  // the poll met another exchange somewhere: the callback's first flag
  bool closing;
  // Output was dropped at the buffer's limit before this hand-over.
  bool overflowed;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_LIVE_OUTPUT_WORKER_H
