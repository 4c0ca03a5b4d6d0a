// The calling thread's sleeps and its call deadline.
#include "kestrin/call_deadline.h"

#include <chrono>

#include "kestrin/clock.h"

void systemSleep(unsigned int milliseconds) {
  kestrin_clock::sleepFor(std::chrono::milliseconds(milliseconds));
}

namespace {
// Workers set none: their waits are bounded by their own rules.
thread_local std::chrono::steady_clock::time_point callDeadline =
    std::chrono::steady_clock::time_point::max();
}  // namespace

CallDeadline::CallDeadline(unsigned int milliseconds) : previous(callDeadline) {
  const auto mine = kestrin_clock::now() + std::chrono::milliseconds(milliseconds);
  if (mine < callDeadline) callDeadline = mine;
}

CallDeadline::~CallDeadline() { callDeadline = previous; }

bool CallDeadline::passed() {
  return callDeadline != std::chrono::steady_clock::time_point::max() &&
         kestrin_clock::now() >= callDeadline;
}
