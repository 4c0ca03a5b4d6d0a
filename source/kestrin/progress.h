// What an update reports while it runs, and the callback it goes to. The
// flash transfer and the update sequences report through it; the device
// class registers the callback.
#ifndef KESTRIN_DEVICE_PROGRESS_H
#define KESTRIN_DEVICE_PROGRESS_H

#include <functional>
#include <mutex>

namespace kestrin_device {

// After each committed block, and before each wait of seconds (a restart,
// the reconnection after it).
struct UpdateProgress {
  enum class Phase { kSwitching, kWriting, kRestarting, kReconnecting };
  Phase phase;
  unsigned int block;    // kWriting: blocks of this image committed so far
  unsigned int blocks;   // kWriting: blocks of this image; 0 in the other phases
  unsigned int percent;  // kWriting: share of them (truncated)
};

class Progress {
 public:
  // Called on the updating thread; it carries its own context (one per
  // update), so updates of several devices at once never meet.
  using Callback = std::function<void(const UpdateProgress&)>;

  void setCallback(Callback callback);
  // Hands one report to the registered callback, if any: copied under the
  // lock, called outside it.
  void report(UpdateProgress::Phase phase, unsigned int block = 0, unsigned int blocks = 0) const;

 private:
  Callback callback_;  // under lock_
  mutable std::mutex lock_;
};

}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_PROGRESS_H
