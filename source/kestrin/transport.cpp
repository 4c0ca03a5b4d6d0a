// Construction, the guarded exchange and the hand-over of the HID handle.
#include "kestrin/clock.h"
#include "kestrin/kestrin.h"
#include "kestrin/trace.h"
#include "kestrin/wiped_buffer.h"

#include <tomcrypt.h>
#include "kestrin/hid_calls.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {
constexpr unsigned int kDefaultTimeoutMs = 2000;
// Upper bound on reports dropped before a request; the back end keeps at
// most a few dozen, so more than this means the box is flooding us.
constexpr int kMaxStaleReports = 64;
// The longest hidapi's libusb back end lets one report write block.
constexpr unsigned int kWriteLimitMs = 1000;
// How much longer than the longest exchange (a blocked write, then a read
// that times out) the update's thread waits for the transport before it
// counts as taken.
constexpr unsigned int kPriorityMarginMs = 500;
}  // namespace

kestrin::kestrin(const char* serial)
    : handle(nullptr),
      terminating(false),
      pendingFetchFlag(nullptr),
      closing(false),
      inExchange(false),
      handoversWaiting(0),
      handleGeneration(0),
      statusWord(0),
      connected(false),
      locked(false),
      usbTimeout(kDefaultTimeoutMs),
      boxType(0),
      liveScript(false),
      outputOverflow(false),
      liveOutputOverflow(false),
      cryptKey{},
      keyFetched(false),
      sequence(0),
      replyOwed(false),
      boxSilent(false),
      owedCommand(0),
      lateOutput{},
      lateOutputLength(0),
      released(false),
      updating(false),
      priorityThread(std::thread::id()) {
  init();
  serialNumber = serial != nullptr ? serial : "";
}

kestrin::~kestrin() {
  if (handle != nullptr) {
    kestrin_io::hid().close(handle);
    handle = nullptr;
  }
  zeromem(cryptKey, sizeof cryptKey);
  clearOutputBuffers();
}

void kestrin::init() {
  handle = nullptr;
  terminating = false;
  pendingFetchFlag = nullptr;
  closing = false;
  inExchange = false;
  using kestrin_codes::version::kUnknown;
  storeStatus(StatusCache{false, kUnknown, kUnknown, kUnknown});
  connected = false;
  locked = false;
  usbTimeout = kDefaultTimeoutMs;
  boxType = 0;
  liveScript = false;
  sequence = 0;
  replyOwed = false;
  boxSilent = false;
  owedCommand = 0;
}

kestrin::Result kestrin::lowLevelCommunication(unsigned char* out, unsigned char* in) {
  kestrin_trace::Exchange trace(out, in);
  // The call this exchange belongs to has run out of time.
  if (CallDeadline::passed()) return Result::collided;
  const GuardHold guard = holdGuardForExchange();
  if (!guard) return Result::collided;

  if (handle == nullptr) {
    trace.end("no-handle");
    return Result::notConnected;
  }
  const kestrin_io::HidCalls& io = kestrin_io::hid();

  // A reply says nothing of the request it answers, and the box answers in
  // order: the answer to a request whose read gave up, coming while this
  // exchange waits, would be taken for this one's (and this one's for the
  // next). So first wait, for at most one more read time-out, for that
  // answer. It answers the request we know we owe it to: an output fetch's
  // carries output the box has handed over, which is kept; any other is
  // dropped (its caller has already been told of the failure). A box that
  // let that wait pass in silence is not waited for again until it answers
  // something: it has stopped answering, and each exchange would otherwise
  // cost two time-outs.
  // It may hold a late key, or output.
  kestrin_detail::WipedBytes<kestrin_protocol::kReportSize> staleReport;
  unsigned char* stale = staleReport.data();
  if (replyOwed) {
    replyOwed = false;
    trace.lateWaitBegins();
    const int got =
        io.readTimeout(handle, stale, staleReport.size(), static_cast<int>(usbTimeout.load()));
    trace.lateWaitEnds(got);
    if (got < 0) {
      connected = false;
      trace.end("lost");
      return Result::noAnswer;
    }
    boxSilent = got == 0;
    if (got == kestrin_protocol::kReportSize && owedCommand == kestrin_protocol::kFetchStdOut &&
        evaluateStatusToBool(stale[kestrin_protocol::kStatusAt]))
      keepLateOutput(stale);
    // That wait may have used up the call's time: nothing has been sent yet.
    if (CallDeadline::passed()) return Result::collided;
  }
  // The back end queues input reports: whatever came in since is stale too.
  for (int i = 0; i < kMaxStaleReports; ++i) {
    const int got = io.readTimeout(handle, stale, staleReport.size(), 0);
    if (got == 0) break;
    if (got < 0) {
      connected = false;
      trace.end("lost");
      return Result::noAnswer;
    }
    trace.staleDropped();
    boxSilent = false;
  }

  out[kestrin_protocol::kSequenceAt] = sequence;
  trace.sent();
  const int written = io.write(handle, out, kestrin_protocol::kReportSize);
  if (written < 0) {
    connected = false;
    trace.end("lost");
    return Result::noAnswer;
  }
  if (written != kestrin_protocol::kReportSize) {
    trace.end("short-write");
    return Result::noAnswer;
  }

  const int read = io.readTimeout(handle, in, kestrin_protocol::kReportSize,
                                  static_cast<int>(usbTimeout.load()));
  if (read < 0) {
    connected = false;
    trace.end("lost");
    return Result::noAnswer;
  }
  if (read == 0) {
    // Timed out: the answer may still be on its way.
    if (!boxSilent) {
      replyOwed = true;
      owedCommand = out[kestrin_protocol::kCommandAt];
    }
    trace.end(boxSilent ? "time-out (box silent)" : "time-out (answer owed)");
    return Result::noAnswer;
  }
  boxSilent = false;
  if (read != kestrin_protocol::kReportSize) {
    trace.end("short-read");
    return Result::noAnswer;
  }

  ++sequence;
  trace.answered();
  const bool ok = evaluateStatusToBool(in[kestrin_protocol::kStatusAt]);
  trace.end(ok ? "ok" : "refused-by-box");
  return ok ? Result::ok : Result::refused;
}

int kestrin::evaluateStatus(int status) { return status; }

bool kestrin::evaluateStatusToBool(int status) {
  return evaluateStatus(status) == kestrin_protocol::kStatusOk;
}

bool kestrin::isLocked() const { return locked; }
void kestrin::setLocked(bool value) { locked = value; }
bool kestrin::isLiveScript() const { return liveScript; }
unsigned int kestrin::getUSBTimeout() const { return usbTimeout; }
void kestrin::setUSBTimeout(unsigned int milliseconds) { usbTimeout = milliseconds; }

void kestrin::registerCallbackFirmwareFlash(FlashProgressCallback callback) {
  if (callback == nullptr) return registerCallbackFirmwareFlash(nullptr);
  registerCallbackFirmwareFlash([callback](const UpdateProgress& report) {
    if (report.phase == UpdateProgress::Phase::kWriting) callback(report.percent);
  });
}

void kestrin::registerCallbackFirmwareFlash(UpdateProgressCallback callback) {
  std::lock_guard<std::mutex> guard(progressLock);
  flashProgressCallback = std::move(callback);
}

void kestrin::registerCallbackFirmwareFlash(std::nullptr_t) {
  registerCallbackFirmwareFlash(UpdateProgressCallback());
}

void kestrin::reportProgress(UpdateProgress::Phase phase, unsigned int block,
                             unsigned int blocks) const {
  UpdateProgressCallback callback;
  {
    std::lock_guard<std::mutex> guard(progressLock);
    callback = flashProgressCallback;
  }
  if (!callback) return;
  UpdateProgress report{phase, block, blocks, 0};
  // Division first, in doubles: the percentages embedders have always seen.
  if (blocks > 0)
    report.percent = static_cast<unsigned int>(static_cast<double>(block) / blocks * 100.0);
  callback(report);
}

bool kestrin::isClosing() const { return closing; }
void kestrin::setClosing(bool value) {
  {
    std::lock_guard<std::mutex> guard(waitLock);
    closing = value;
  }
  if (value) kestrin_clock::current().notifyAll(waitEnded);
}

bool kestrin::waitUnlessEnded(unsigned int milliseconds) {
  kestrin_trace::wait("unless-ended", milliseconds);
  std::unique_lock<std::mutex> guard(waitLock);
  const auto deadline = kestrin_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!closing && !released) {
    if (kestrin_clock::now() >= deadline) return true;
    kestrin_clock::current().waitUntil(guard, waitEnded, deadline);
  }
  return false;
}
bool kestrin::isTerminating() const { return terminating; }
bool kestrin::isUpdating() const { return updating; }
void kestrin::setUpdating(bool value) { updating = value; }

// Meant for a quiet object: the counter belongs to whoever holds the guard.
uint8_t kestrin::getSequence() const { return sequence; }
bool kestrin::connectedFlag() const { return connected; }
const std::string& kestrin::serialNumberText() const { return serialNumber; }

bool kestrin::claimGuardForExchange() {
  // A hand-over waiting for the guard has it reserved: stepping aside keeps
  // back-to-back exchanges from starving it.
  auto tryClaim = [this] {
    if (inExchange.exchange(true, std::memory_order_acquire)) return false;
    if (handoversWaiting.load() > 0) {
      inExchange.store(false, std::memory_order_release);
      return false;
    }
    return true;
  };
  const bool priority = priorityThread.load() == std::this_thread::get_id();
  // While an update runs, from its method to its callback, the box hears
  // the update's thread only: anyone else meets a taken transport.
  if (!priority && updating.load()) return false;
  if (tryClaim()) return true;
  if (!priority) return false;
  // The other exchange lasts at most one blocked write and two reads that
  // time out (the late answer it first waits out, then its own), however
  // slow a box that still works is.
  const auto deadline =
      kestrin_clock::now() +
      std::chrono::milliseconds(kWriteLimitMs + 2 * usbTimeout.load() + kPriorityMarginMs);
  while (kestrin_clock::now() < deadline && handoversWaiting.load() == 0) {
    systemSleep(1);
    if (tryClaim()) return true;
  }
  return false;
}

void kestrin::setPriorityThread(bool callingThread) {
  priorityThread = callingThread ? std::this_thread::get_id() : std::thread::id();
}

void kestrin::claimGuardForHandover() {
  ++handoversWaiting;
  while (inExchange.exchange(true, std::memory_order_acquire)) systemSleep(1);
  --handoversWaiting;
}

bool kestrin::replaceHandle(hid_device* next) {
  {
    const GuardHold guard = holdGuardForHandover();
    if (!released) {
      if (handle != nullptr) kestrin_io::hid().close(handle);
      handle = next;
      // An answer owed on the old handle never comes on a new one.
      replyOwed = false;
      boxSilent = false;
      // Decided together with the handle, so a status query that failed for
      // want of one cannot leave a fresh connection counted as lost.
      ++handleGeneration;
      connected = next != nullptr;
      return true;
    }
  }
  if (next != nullptr) kestrin_io::hid().close(next);
  return false;
}

void kestrin::release() {
  {
    std::lock_guard<std::mutex> guard(waitLock);
    released = true;
  }
  kestrin_clock::current().notifyAll(waitEnded);
  const GuardHold guard = holdGuardForHandover();
  if (handle != nullptr) kestrin_io::hid().close(handle);
  handle = nullptr;
}

bool kestrin::isReleased() const { return released; }
