// Stopping a running script, and the pending result fetch it cancels.
#include "kestrin/kestrin.h"

#include <cstring>

namespace {
using namespace kestrin_protocol;

constexpr int kCollisionRetries = 21;
constexpr int kIdlePolls = 12;
constexpr unsigned int kPollWaitMs = 100;
}  // namespace

void kestrin::setPendingFetchFlag(bool* cancelled) {
  std::lock_guard<std::mutex> guard(outputLock);
  pendingFetchFlag = cancelled;
}

void kestrin::clearPendingFetchFlag(bool* own) {
  std::lock_guard<std::mutex> guard(outputLock);
  // A later fetch may have registered itself meanwhile; its flag stays.
  if (pendingFetchFlag == own) pendingFetchFlag = nullptr;
}

bool kestrin::isFetchCancelled(const bool* cancelled) const {
  std::lock_guard<std::mutex> guard(outputLock);
  return *cancelled;
}

bool kestrin::terminateLua() {
  terminating = true;
  {
    std::lock_guard<std::mutex> guard(outputLock);
    if (pendingFetchFlag != nullptr) *pendingFetchFlag = true;
  }

  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kTerminateLua);

  // Only a collision is worth another try; a box that refuses or does not
  // answer is judged by the polling below all the same.
  bool collided = false;
  bool sent = lowLevelCommunication(out, in, &collided);
  for (int retry = 0; !sent && collided && retry < kCollisionRetries; ++retry) {
    systemSleep(kPollWaitMs);
    sent = lowLevelCommunication(out, in, &collided);
  }

  for (int poll = 0; poll < kIdlePolls; ++poll) {
    const bool busy = isBusy(&collided);
    if (!busy && !collided) {
      terminating = false;
      // A running update holds the device; its own completion unlocks it.
      if (!isUpdating()) setLocked(false);
      fetchStdOut(nullptr, true);
      return true;
    }
    systemSleep(kPollWaitMs);
  }
  terminating = false;
  return false;
}
