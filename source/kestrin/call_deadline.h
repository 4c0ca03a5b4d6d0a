// The calling thread's waits and the one time limit a synchronous call puts
// on them.
#ifndef KESTRIN_DEVICE_CALL_DEADLINE_H
#define KESTRIN_DEVICE_CALL_DEADLINE_H

#include <chrono>

// Every wait of the system goes through here.
void systemSleep(unsigned int milliseconds);

// One time limit for all the calling thread asks of boxes while the scope
// lasts: the whole of a synchronous script method, so that a box answering
// each exchange at the last moment cannot stretch its retries and sleeps
// forty-fold. Nested scopes keep the earlier limit. Once it has passed no
// exchange starts (refused as a collision would be, so the box is not judged
// by it) and the loops end at their next step, with the answer they give for
// a box that stayed busy.
class CallDeadline {
 public:
  explicit CallDeadline(unsigned int milliseconds);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  static bool passed();

  // What a call allows its exchanges beyond its sleeps: one read time-out
  // for the wait for a late answer that an earlier time-out may have left,
  // and one more, far more than all the exchanges of a call take with a box
  // that answers promptly.
  static constexpr unsigned int kExchangeAllowanceMs = 2 * 2000;

 private:
  std::chrono::steady_clock::time_point previous;
};

#endif  // KESTRIN_DEVICE_CALL_DEADLINE_H
