// Stopping a running script, and the pending result fetch it cancels.
#include "kestrin/termination.h"

#include "kestrin/call_deadline.h"
#include "kestrin/clock.h"
#include "kestrin/protocol.h"
#include "kestrin/status.h"

namespace kestrin_device {
namespace termination {
namespace {
using namespace kestrin_protocol;

constexpr int kCollisionRetries = 21;
constexpr int kIdlePolls = 12;
constexpr unsigned int kPollWaitMs = 100;
static_assert(kSleepsMs == (kCollisionRetries + kIdlePolls) * kPollWaitMs,
              "the published bound follows the retries and polls");

// The stop is over: nothing stays locked behind it, unless an update runs,
// whose own completion unlocks the device.
void unlock(const Transport& transport, BoxState& state) {
  if (!transport.updating()) state.setLocked(false);
}
}  // namespace

bool stopScript(Transport& transport, BoxState& state, ScriptOutput& output) {
  // Within whatever limit the calling method has, this stop has its own.
  CallDeadline deadline(kSleepsMs + CallDeadline::kExchangeAllowanceMs);
  state.setTerminating(true);
  output.cancelPendingFetch();

  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kTerminateLua);

  // Only a collision is worth another try; a box that refuses or does not
  // answer is judged by the polling below all the same.
  Result sent = transport.exchange(out, in);
  for (int retry = 0;
       sent == Result::collided && retry < kCollisionRetries && !CallDeadline::passed(); ++retry) {
    systemSleep(kPollWaitMs);
    sent = transport.exchange(out, in);
  }

  for (int poll = 0; poll < kIdlePolls; ++poll) {
    bool busy = false;
    const Result answer = status::queryBusy(transport, busy, 0);
    if (answer == Result::ok && !busy) {
      state.setTerminating(false);
      unlock(transport, state);
      output.fetch(transport, true);
      return true;
    }
    if (answer != Result::ok && answer != Result::collided) {
      // No answer (unplugged, silent, refusing): the box was not seen idle,
      // so this is no success, and the connection counts as lost. Nothing
      // stays locked behind a box that cannot be asked: later calls get
      // their not-connected answers instead of "locked" for good.
      state.setTerminating(false);
      unlock(transport, state);
      return false;
    }
    if (CallDeadline::passed()) break;
    systemSleep(kPollWaitMs);
  }
  state.setTerminating(false);
  return false;
}

}  // namespace termination
}  // namespace kestrin_device
