// The calling thread's sleeps and its call deadline.
#include "kestrin/call_deadline.h"

#include <time.h>

#include <chrono>

#include "kestrin/clock.h"
#include "kestrin/trace.h"

void systemSleep(unsigned int milliseconds) {
  kestrin_trace::wait("sleep", milliseconds);
  kestrin_clock::sleepFor(std::chrono::milliseconds(milliseconds));
}

namespace {
// Workers set none: their waits are bounded by their own rules.
thread_local std::chrono::steady_clock::time_point callDeadline =
    std::chrono::steady_clock::time_point::max();

// A call's limit is seconds long, so its checks (one or two per exchange)
// read the coarse monotonic clock under real time: the kernel keeps it in
// memory the process reads, where the fine clock may cost a system call and
// a read of the timer hardware each time (an HPET clock source). Same epoch
// as steady_clock, a tick (a few ms) behind at most.
kestrin_clock::TimePoint deadlineClock() {
  kestrin_clock::Source& clock = kestrin_clock::current();
  if (!clock.isReal()) return clock.now();
#ifdef _WIN32
  // steady_clock reads the performance counter there, no system call.
  return clock.now();
#else
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return clock.now();
  return kestrin_clock::TimePoint(std::chrono::duration_cast<kestrin_clock::Duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
#endif
}
}  // namespace

CallDeadline::CallDeadline(unsigned int milliseconds) : previous(callDeadline) {
  const auto mine = deadlineClock() + std::chrono::milliseconds(milliseconds);
  if (mine < callDeadline) callDeadline = mine;
}

CallDeadline::~CallDeadline() { callDeadline = previous; }

bool CallDeadline::passed() {
  return callDeadline != std::chrono::steady_clock::time_point::max() &&
         deadlineClock() >= callDeadline;
}
