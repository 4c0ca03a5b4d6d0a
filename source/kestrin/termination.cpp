// Stopping a running script, and the pending result fetch it cancels.
#include "kestrin/kestrin.h"

#include <cstring>

namespace {
using namespace kestrin_protocol;

constexpr int kCollisionRetries = 21;
constexpr int kIdlePolls = 12;
constexpr unsigned int kPollWaitMs = 100;
static_assert(kestrin::kTerminateSleepsMs == (kCollisionRetries + kIdlePolls) * kPollWaitMs,
              "the published bound follows the retries and polls");
}  // namespace

kestrin::FetchTicket kestrin::registerPendingFetch() {
  FetchTicket ticket;
  ticket.cancelled = std::make_shared<bool>(false);
  std::lock_guard<std::mutex> guard(outputLock);
  pendingFetch = ticket.cancelled;
  return ticket;
}

bool kestrin::isFetchCancelled(const FetchTicket& ticket) const {
  std::lock_guard<std::mutex> guard(outputLock);
  return ticket.cancelled != nullptr && *ticket.cancelled;
}

bool kestrin::withdrawPendingFetch(const FetchTicket& ticket) {
  std::lock_guard<std::mutex> guard(outputLock);
  // A later fetch may have registered itself meanwhile; it stays.
  if (ticket.cancelled != nullptr && pendingFetch == ticket.cancelled) pendingFetch.reset();
  return ticket.cancelled != nullptr && *ticket.cancelled;
}

bool kestrin::terminateLua() {
  // Within whatever limit the calling method has, this stop has its own.
  CallDeadline deadline(kTerminateSleepsMs + CallDeadline::kExchangeAllowanceMs);
  state.setTerminating(true);
  {
    std::lock_guard<std::mutex> guard(outputLock);
    if (pendingFetch != nullptr) *pendingFetch = true;
  }

  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kTerminateLua);

  // Only a collision is worth another try; a box that refuses or does not
  // answer is judged by the polling below all the same.
  Result sent = lowLevelCommunication(out, in);
  for (int retry = 0;
       sent == Result::collided && retry < kCollisionRetries && !CallDeadline::passed(); ++retry) {
    systemSleep(kPollWaitMs);
    sent = lowLevelCommunication(out, in);
  }

  for (int poll = 0; poll < kIdlePolls; ++poll) {
    bool busy = false;
    const Result answer = queryBusy(busy);
    if (answer == Result::ok && !busy) {
      state.setTerminating(false);
      // A running update holds the device; its own completion unlocks it.
      if (!isUpdating()) setLocked(false);
      fetchStdOut(true);
      return true;
    }
    if (answer != Result::ok && answer != Result::collided) {
      // No answer (unplugged, silent, refusing): the box was not seen idle,
      // so this is no success, and the connection counts as lost. Nothing
      // stays locked behind a box that cannot be asked: later calls get
      // their not-connected answers instead of "locked" for good.
      state.setTerminating(false);
      if (!isUpdating()) setLocked(false);
      return false;
    }
    if (CallDeadline::passed()) break;
    systemSleep(kPollWaitMs);
  }
  state.setTerminating(false);
  return false;
}
