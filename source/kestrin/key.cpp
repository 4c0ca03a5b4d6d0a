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

  for (int busyAnswers = 1; isBusy(); ++busyAnswers) {
    if (busyAnswers > kStopAttempts) break;
    terminateLua();
    fetchStdOut(nullptr, true);
    if (CallDeadline::passed()) return false;
    systemSleep(kStopWaitMs);
  }
  if (isBusy()) return false;

  if (!lowLevelCommunication(out, in)) {
    zeromem(in, sizeof in);
    return false;
  }
  std::memcpy(cryptKey, in + kKeyAt, kKeySize);
  zeromem(in, sizeof in);
  keyFetched = true;
  return true;
}
