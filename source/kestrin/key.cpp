// Fetching the payload key from the box.
#include "kestrin/kestrin.h"

#include <tomcrypt.h>

#include <cstring>

namespace {
using namespace kestrin_protocol;

// A box that runs a script does not hand out its key; it gets this many
// attempts to stop before we give up.
constexpr int kStopAttempts = 3;
constexpr unsigned int kStopWaitMs = 200;
}  // namespace

bool kestrin::initCryptKey() {
  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kGetCryptKey);

  // Only a box that answered busy is waited for; any other answer is
  // judged by the key request itself.
  const auto answeredBusy = [this] {
    bool busy = false;
    return isBusy(busy) == Result::ok && busy;
  };
  for (int busyAnswers = 1; answeredBusy(); ++busyAnswers) {
    if (busyAnswers > kStopAttempts) break;
    terminateLua();
    fetchStdOut(true);
    if (CallDeadline::passed()) return false;
    systemSleep(kStopWaitMs);
  }
  if (answeredBusy()) return false;

  if (lowLevelCommunication(out, in) != Result::ok) {
    zeromem(in, sizeof in);
    return false;
  }
  state.storeKey(in + kKeyAt);
  zeromem(in, sizeof in);
  return true;
}
