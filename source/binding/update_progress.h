// An update's progress on its way to the script: the device's reports,
// taken on the update's thread, handed to the progress function on the
// main thread. Reports that come faster than the loop takes them are
// coalesced: a block report replaces the block report still waiting before
// it, but the last block of an image and every change of phase are kept.
#ifndef KESTRIN_BINDING_UPDATE_PROGRESS_H
#define KESTRIN_BINDING_UPDATE_PROGRESS_H

#include <array>
#include <cstddef>
#include <mutex>

#include <napi.h>

#include "binding/work_queue.h"
#include "kestrin/kestrin.h"

namespace LibKestrin {

class UpdateProgress final : public LoopNotice {
 public:
  enum class Step { kBootLoader, kFirmware };

  UpdateProgress(Napi::Env env, Napi::Function progress);

  // On the update's thread.
  void beginStep(Step next);
  void report(const kestrin::UpdateProgress& report);

  // On the main thread: calls the progress function once per waiting report.
  void Deliver() override;

 private:
  struct Report {
    Step step;
    kestrin::UpdateProgress::Phase phase;
    unsigned int block;
    unsigned int blocks;
  };
  // More than the phases and last blocks of both steps together, plus the
  // one block report that is being replaced: nothing kept is ever dropped.
  static constexpr std::size_t kWaitingLimit = 32;

  Napi::Env env;
  Napi::FunctionReference progress;
  // The update's thread only.
  Step step = Step::kFirmware;
  unsigned int block = 0;
  unsigned int blocks = 0;

  std::mutex lock;
  std::array<Report, kWaitingLimit> waiting{};  // under lock
  std::size_t waitingCount = 0;                 // under lock
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_UPDATE_PROGRESS_H
