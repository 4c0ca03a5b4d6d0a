// The host side of a box as hidapi's libusb back end presents it: a claim per
// open handle, writes of whole 64-byte reports, a per-handle input queue of at
// most 30 answers (the oldest dropped), answers that arrive after latency, and
// the injected transport faults.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "box_core.h"
#include "clock.h"

namespace sim {
namespace detail {
namespace {

constexpr size_t kInputQueueLimit = 30;
constexpr double kWriteTimeoutMs = 1000;  // hidapi's libusb back end gives up a write after this
constexpr size_t kShortTransfer = 32;

bool matches(int faultCommand, int command) { return faultCommand < 0 || faultCommand == command; }

}  // namespace

bool BoxCore::listed(uint16_t vendorId, uint16_t productId) const {
  if (vendorId && vendorId != options_.vendorId) return false;
  if (productId && productId != options_.productId) return false;
  Lock l(m_);
  return presentLocked(nowMs());
}

std::shared_ptr<Port> BoxCore::open() {
  Lock l(m_);
  if (!presentLocked(nowMs()) || !openable_ || !accessible_ || claimedBy_) return nullptr;
  auto port = std::make_shared<Port>();
  ports_.push_back(port);
  claimedBy_ = port.get();
  return port;
}

void BoxCore::close(const std::shared_ptr<Port>& port) {
  Lock l(m_);
  ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
  if (claimedBy_ == port.get()) claimedBy_ = nullptr;
  if (port->dead == Port::Dead::No) port->dead = Port::Dead::Unplugged;
  port->queue.clear();
  clock().notifyAll(cv_);
}

bool BoxCore::alive(const Port& port) const {
  Lock l(m_);
  return port.dead == Port::Dead::No;
}

bool BoxCore::hidErrorDueLocked() {
  if (faults_.hidErrorAfter != 0) return false;
  faults_.hidErrorAfter = -1;
  killPortsLocked(Port::Dead::HidError);
  return true;
}

void BoxCore::countReportLocked() {
  if (faults_.hidErrorAfter > 0) --faults_.hidErrorAfter;
}

void BoxCore::dropOverflowLocked(Port& port, double now) {
  size_t arrived = 0;
  while (arrived < port.queue.size() && port.queue[arrived].readyAt <= now) ++arrived;
  for (; arrived > kInputQueueLimit; --arrived) port.queue.pop_front();
}

int BoxCore::write(Port& port, const uint8_t* data, size_t length) {
  Lock l(m_);
  if (port.dead != Port::Dead::No || hidErrorDueLocked()) return -1;
  if (data == nullptr || length != 64) return -1;
  if (faults_.writeTimeoutCount) {
    // The box's endpoint refuses the report (NAK) until the host gives up.
    --faults_.writeTimeoutCount;
    const auto deadline = timePointOf(nowMs() + kWriteTimeoutMs);
    while (port.dead == Port::Dead::No && clock().now() < deadline)
      clock().waitUntil(l, cv_, deadline);
    return -1;
  }
  const unsigned latency = faults_.latencyMs ? faults_.latencyMs : options_.latencyMs;
  // A report the box does not take at once holds the write (the box reads
  // its OUT endpoint only when it is ready for the next request).
  const unsigned writeDelay = matches(faults_.writeDelayCommand, data[kestrin_protocol::kCommandAt])
                                  ? faults_.writeDelayMs
                                  : 0;
  if (latency + writeDelay) {
    l.unlock();
    clock().sleepFor(std::chrono::milliseconds(latency + writeDelay));
    l.lock();
    if (port.dead != Port::Dead::No) return -1;
  } else if (clock().workCost() > kestrin_clock::Duration::zero()) {
    l.unlock();
    chargeWork();
    l.lock();
    if (port.dead != Port::Dead::No) return -1;
  }
  countReportLocked();
  if (faults_.shortWriteCount) {
    // Half a report never reaches the box.
    --faults_.shortWriteCount;
    return int(kShortTransfer);
  }

  Report request;
  std::memcpy(request.data(), data, request.size());
  const double now = nowMs();
  log_.add(now, request);

  const int command = request[kestrin_protocol::kCommandAt];
  if (faults_.stallCount && matches(faults_.stallCommand, command)) {
    --faults_.stallCount;
    return 64;
  }
  double answerAt = now + latency;
  if (faults_.delayCommand == command) answerAt += faults_.delayMs;
  if (faults_.lateReplyCount && matches(faults_.lateReplyCommand, command)) {
    --faults_.lateReplyCount;
    answerAt = now + faults_.lateReplyMs;
  }
  // The box answers in order: nothing overtakes an answer still on its way.
  if (!port.queue.empty()) answerAt = std::max(answerAt, port.queue.back().readyAt);

  Report answer{};
  const bool injected = faults_.statusCount && matches(faults_.statusCommand, command);
  if (injected) --faults_.statusCount;
  if (injected && faults_.status != kOk) {
    // An injected refusal: the box leaves the command undone and says so.
    answer[kestrin_protocol::kReportIdAt] = kestrin_protocol::kReportId;
    answer[kestrin_protocol::kStatusAt] = uint8_t(faults_.status);
    answer[kestrin_protocol::kSequenceAt] = request[kestrin_protocol::kSequenceAt];
  } else {
    handleLocked(request, answer, now, answerAt);
    if (injected) answer[kestrin_protocol::kStatusAt] = kOk;
  }
  // Also after a restart that this request caused: the answer leaves first.
  port.queue.push_back(Answer{answerAt, answer});
  clock().notifyAll(cv_);
  l.unlock();
  reapScripts();
  return 64;
}

int BoxCore::read(Port& port, uint8_t* data, size_t length, int timeoutMs) {
  if (data == nullptr) return -1;
  Lock l(m_);
  const double deadline = nowMs() + timeoutMs;
  for (;;) {
    if (port.dead == Port::Dead::HidError) return -1;
    if (port.dead == Port::Dead::No && hidErrorDueLocked()) return -1;
    const double now = nowMs();
    dropOverflowLocked(port, now);
    if (!port.queue.empty() && port.queue.front().readyAt <= now) {
      Report answer = port.queue.front().data;
      port.queue.pop_front();
      countReportLocked();
      size_t n = std::min(length, answer.size());
      if (faults_.shortReadCount) {
        --faults_.shortReadCount;
        n = std::min(length, kShortTransfer);
      }
      std::memcpy(data, answer.data(), n);
      return int(n);
    }
    if (port.dead != Port::Dead::No && port.queue.empty()) return -1;
    if (timeoutMs == 0 || (timeoutMs > 0 && now >= deadline)) return 0;
    double wake = timeoutMs < 0 ? std::numeric_limits<double>::infinity() : deadline;
    if (!port.queue.empty()) wake = std::min(wake, port.queue.front().readyAt);
    if (std::isinf(wake))
      clock().wait(l, cv_);
    else
      clock().waitUntil(l, cv_, timePointOf(wake));
  }
}

}  // namespace detail
}  // namespace sim
