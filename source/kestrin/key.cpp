// Fetching the payload key from the box.
#include "kestrin/key.h"

#include <tomcrypt.h>

#include "kestrin/call_deadline.h"
#include "kestrin/protocol.h"
#include "kestrin/status.h"
#include "kestrin/termination.h"

namespace kestrin_device {
namespace key {
namespace {
using namespace kestrin_protocol;

// A box that runs a script does not hand out its key; it gets this many
// attempts to stop before we give up.
constexpr int kStopAttempts = 3;
constexpr unsigned int kStopWaitMs = 200;
}  // namespace

bool fetch(Transport& transport, BoxState& state, ScriptOutput& output) {
  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kGetCryptKey);

  // Only a box that answered busy is waited for; any other answer is
  // judged by the key request itself.
  const auto answeredBusy = [&transport] {
    bool busy = false;
    return status::isBusy(transport, busy) == Result::ok && busy;
  };
  for (int busyAnswers = 1; answeredBusy(); ++busyAnswers) {
    if (busyAnswers > kStopAttempts) break;
    termination::stopScript(transport, state, output);
    output.fetch(transport, true);
    if (CallDeadline::passed()) return false;
    systemSleep(kStopWaitMs);
  }
  if (answeredBusy()) return false;

  if (transport.exchange(out, in) != Result::ok) {
    zeromem(in, sizeof in);
    return false;
  }
  state.storeKey(in + kKeyAt);
  zeromem(in, sizeof in);
  return true;
}

}  // namespace key
}  // namespace kestrin_device
