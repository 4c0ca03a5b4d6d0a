#include "binding/update_progress.h"

#include "binding/async_frame.h"

namespace LibKestrin {

namespace {

using Phase = kestrin::UpdateProgress::Phase;

const char* nameOf(UpdateProgress::Step step) {
  return step == UpdateProgress::Step::kBootLoader ? "bootloader" : "firmware";
}

const char* nameOf(Phase phase) {
  switch (phase) {
    case Phase::kSwitching: return "switching";
    case Phase::kWriting: return "writing";
    case Phase::kRestarting: return "restarting";
    case Phase::kReconnecting: return "reconnecting";
  }
  return "writing";
}

}  // namespace

UpdateProgress::UpdateProgress(Napi::Env env, Napi::Function progress)
    : env(env), progress(Napi::Persistent(progress)) {}

void UpdateProgress::beginStep(Step next) {
  step = next;
  block = 0;
  blocks = 0;
}

void UpdateProgress::report(const kestrin::UpdateProgress& report) {
  // The other phases carry the last block figures of this step.
  if (report.phase == Phase::kWriting) {
    block = report.block;
    blocks = report.blocks;
  }
  const Report next{step, report.phase, block, blocks};
  {
    std::lock_guard<std::mutex> guard(lock);
    Report* last = waitingCount > 0 ? &waiting[waitingCount - 1] : nullptr;
    // Block 3 of 10 still waiting gives way to block 4 of 10; a waiting 10 of 10 fails the last
    // test and stays.
    const bool replaces = last != nullptr && last->phase == Phase::kWriting &&
                          next.phase == Phase::kWriting && last->step == next.step &&
                          last->block < last->blocks;
    if (replaces || waitingCount == kWaitingLimit) {
      waiting[waitingCount - 1] = next;
    } else {
      waiting[waitingCount++] = next;
    }
  }
  PostNotice(this);
}

void UpdateProgress::Deliver() {
  std::array<Report, kWaitingLimit> taken{};
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    taken = waiting;
    count = waitingCount;
    waitingCount = 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Report& r = taken[i];
    // Whole percent, rounded down; exactly 100 at the last block.
    const unsigned int percent =
        r.blocks > 0 ? static_cast<unsigned int>(100ULL * r.block / r.blocks) : 0;
    Napi::HandleScope scope(env);
    InvokeInAsyncContext(env, progress.Value(), kFirmwareUpdateProgressResource,
                         {Napi::String::New(env, nameOf(r.step)),
                          Napi::String::New(env, nameOf(r.phase)), Napi::Number::New(env, r.block),
                          Napi::Number::New(env, r.blocks), Napi::Number::New(env, percent)});
  }
}

}  // namespace LibKestrin
