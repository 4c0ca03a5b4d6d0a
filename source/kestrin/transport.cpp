// The transport of one box: the guarded exchange and the hand-over of the
// HID handle.
#include "kestrin/transport.h"

#include <chrono>

#include "kestrin/call_deadline.h"
#include "kestrin/clock.h"
#include "kestrin/protocol.h"
#include "kestrin/trace.h"
#include "kestrin/wiped_buffer.h"

namespace kestrin_device {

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

Transport::Transport(LateOutput lateOutput, void* owner)
    : lateOutput_(lateOutput),
      owner_(owner),
      handle_(nullptr),
      guard_(false),
      handoversWaiting_(0),
      generation_(0),
      connected_(false),
      released_(false),
      timeout_(kDefaultTimeoutMs),
      updating_(false),
      priorityThread_(std::thread::id()),
      sequence_(0),
      replyOwed_(false),
      boxSilent_(false),
      owedCommand_(0) {}

Transport::~Transport() {
  if (handle_ != nullptr) kestrin_io::hid().close(handle_);
}

void Transport::reset() {
  handle_ = nullptr;
  guard_ = false;
  connected_ = false;
  timeout_ = kDefaultTimeoutMs;
  sequence_ = 0;
  replyOwed_ = false;
  boxSilent_ = false;
  owedCommand_ = 0;
}

Result Transport::exchange(unsigned char* out, unsigned char* in) {
  kestrin_trace::Exchange trace(out, in);
  // The call this exchange belongs to has run out of time.
  if (CallDeadline::passed()) return Result::collided;
  const GuardHold guard = holdForExchange();
  if (!guard) return Result::collided;

  if (handle_ == nullptr) {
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
  if (replyOwed_) {
    replyOwed_ = false;
    trace.lateWaitBegins();
    const int got =
        io.readTimeout(handle_, stale, staleReport.size(), static_cast<int>(timeout_.load()));
    trace.lateWaitEnds(got);
    if (got < 0) {
      connected_ = false;
      trace.end("lost");
      return Result::noAnswer;
    }
    boxSilent_ = got == 0;
    if (got == kestrin_protocol::kReportSize && owedCommand_ == kestrin_protocol::kFetchStdOut &&
        stale[kestrin_protocol::kStatusAt] == kestrin_protocol::kStatusOk)
      lateOutput_(owner_, stale);
    // That wait may have used up the call's time: nothing has been sent yet.
    if (CallDeadline::passed()) return Result::collided;
  }
  // The back end queues input reports: whatever came in since is stale too.
  for (int i = 0; i < kMaxStaleReports; ++i) {
    const int got = io.readTimeout(handle_, stale, staleReport.size(), 0);
    if (got == 0) break;
    if (got < 0) {
      connected_ = false;
      trace.end("lost");
      return Result::noAnswer;
    }
    trace.staleDropped();
    boxSilent_ = false;
  }

  out[kestrin_protocol::kSequenceAt] = sequence_;
  trace.sent();
  const int written = io.write(handle_, out, kestrin_protocol::kReportSize);
  if (written < 0) {
    connected_ = false;
    trace.end("lost");
    return Result::noAnswer;
  }
  if (written != kestrin_protocol::kReportSize) {
    trace.end("short-write");
    return Result::noAnswer;
  }

  const int read =
      io.readTimeout(handle_, in, kestrin_protocol::kReportSize, static_cast<int>(timeout_.load()));
  if (read < 0) {
    connected_ = false;
    trace.end("lost");
    return Result::noAnswer;
  }
  if (read == 0) {
    // Timed out: the answer may still be on its way.
    if (!boxSilent_) {
      replyOwed_ = true;
      owedCommand_ = out[kestrin_protocol::kCommandAt];
    }
    trace.end(boxSilent_ ? "time-out (box silent)" : "time-out (answer owed)");
    return Result::noAnswer;
  }
  boxSilent_ = false;
  if (read != kestrin_protocol::kReportSize) {
    trace.end("short-read");
    return Result::noAnswer;
  }

  ++sequence_;
  trace.answered();
  const bool ok = in[kestrin_protocol::kStatusAt] == kestrin_protocol::kStatusOk;
  trace.end(ok ? "ok" : "refused-by-box");
  return ok ? Result::ok : Result::refused;
}

bool Transport::claimForExchange() {
  // A hand-over waiting for the guard has it reserved: stepping aside keeps
  // back-to-back exchanges from starving it.
  auto tryClaim = [this] {
    if (guard_.exchange(true, std::memory_order_acquire)) return false;
    if (handoversWaiting_.load() > 0) {
      guard_.store(false, std::memory_order_release);
      return false;
    }
    return true;
  };
  const bool priority = priorityThread_.load() == std::this_thread::get_id();
  // While an update runs, from its method to its callback, the box hears
  // the update's thread only: anyone else meets a taken transport.
  if (!priority && updating_.load()) return false;
  if (tryClaim()) return true;
  if (!priority) return false;
  // The other exchange lasts at most one blocked write and two reads that
  // time out (the late answer it first waits out, then its own), however
  // slow a box that still works is.
  const auto deadline =
      kestrin_clock::now() +
      std::chrono::milliseconds(kWriteLimitMs + 2 * timeout_.load() + kPriorityMarginMs);
  while (kestrin_clock::now() < deadline && handoversWaiting_.load() == 0) {
    systemSleep(1);
    if (tryClaim()) return true;
  }
  return false;
}

void Transport::setPriorityThread(bool callingThread) {
  priorityThread_ = callingThread ? std::this_thread::get_id() : std::thread::id();
}

void Transport::claimForHandover() {
  ++handoversWaiting_;
  while (guard_.exchange(true, std::memory_order_acquire)) systemSleep(1);
  --handoversWaiting_;
}

bool Transport::replaceHandle(hid_device* next) {
  {
    const GuardHold guard = holdForHandover();
    if (!released_) {
      if (handle_ != nullptr) kestrin_io::hid().close(handle_);
      handle_ = next;
      // An answer owed on the old handle never comes on a new one.
      replyOwed_ = false;
      boxSilent_ = false;
      // Decided together with the handle, so a status query that failed for
      // want of one cannot leave a fresh connection counted as lost; the flag
      // first, so whoever sees the new generation sees its flag.
      connected_ = next != nullptr;
      ++generation_;
      return true;
    }
  }
  if (next != nullptr) kestrin_io::hid().close(next);
  return false;
}

void Transport::release() {
  const GuardHold guard = holdForHandover();
  released_ = true;
  if (handle_ != nullptr) kestrin_io::hid().close(handle_);
  handle_ = nullptr;
}

void Transport::recordVerdict(uint32_t generation, bool outcome) {
  // A verdict only counts for the handle it was made on: when a hand-over
  // came in between (a re-connection on another thread, which may have found
  // the box gone), the hand-over's own verdict stands, whichever way this
  // query went. Checked and stored under the guard, so no hand-over slips in
  // between; if the guard is taken, the next query decides.
  const GuardHold guard = tryHold();
  if (guard && generation_.load() == generation) connected_ = outcome;
}

bool Transport::readSerial(wchar_t* text, std::size_t length) {
  const GuardHold guard = holdForExchange();
  if (!guard) return false;
  if (handle_ != nullptr) kestrin_io::hid().serialNumber(handle_, text, length);
  return true;
}

}  // namespace kestrin_device
