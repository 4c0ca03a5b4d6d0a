// Update progress: the registered callback and the reports handed to it.
#include "kestrin/progress.h"

namespace kestrin_device {

void Progress::setCallback(Callback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  callback_ = std::move(callback);
}

void Progress::report(UpdateProgress::Phase phase, unsigned int block, unsigned int blocks) const {
  Callback callback;
  {
    std::lock_guard<std::mutex> guard(lock_);
    callback = callback_;
  }
  if (!callback) return;
  UpdateProgress report{phase, block, blocks, 0};
  // Division first, in doubles: the percentages embedders have always seen.
  if (blocks > 0)
    report.percent = static_cast<unsigned int>(static_cast<double>(block) / blocks * 100.0);
  callback(report);
}

}  // namespace kestrin_device
