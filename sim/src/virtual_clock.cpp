// Virtual time: see virtual_clock.h for the rule.
#include "virtual_clock.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {
// The longest single step of virtual time: far beyond any wait a test or
// fuzzer means, far inside the clock's range.
constexpr auto kLongestJump = std::chrono::hours(24 * 365);
// Which virtual clock the calling thread takes part in (one at a time).
thread_local const VirtualClock* participantOf = nullptr;
thread_local int participantDepth = 0;
}  // namespace

VirtualClock::VirtualClock(kestrin_clock::Duration workCost)
    : workCost_(workCost), start_(std::chrono::steady_clock::now()), now_(start_) {}

kestrin_clock::TimePoint VirtualClock::now() {
  Lock l(m_);
  return now_;
}

kestrin_clock::Duration VirtualClock::elapsed() {
  Lock l(m_);
  return now_ - start_;
}

uint64_t VirtualClock::jumps() {
  Lock l(m_);
  return jumps_;
}

template <typename Hit>
void VirtualClock::wakeEachLocked(Hit hit) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    if (!hit(w)) {
      ++it;
      continue;
    }
    w.woken = true;
    if (w.participant) --parked_;
    if (w.follower != nullptr) {
      ++loopHolds_;
      w.follower->due();
    }
    it = waiters_.erase(it);
    w.due.notify_one();
  }
}

void VirtualClock::advanceLocked() {
  // A follower's callback that has yet to run may clear or set timers, or
  // abort work: time waits for it as for a participant, unless the loop
  // thread that would run it waits on the clock itself.
  while (parked_ >= participants_ && (loopHolds_ == 0 || loopWaiting_ > 0) && !waiters_.empty()) {
    kestrin_clock::TimePoint next = kestrin_clock::TimePoint::max();
    kestrin_clock::TimePoint followed = kestrin_clock::TimePoint::max();
    for (const Waiter* w : waiters_) {
      if (w->following)
        followed = std::min(followed, w->deadline);
      else
        next = std::min(next, w->deadline);
    }
    // Followers are passed on the way to another's deadline; alone they move
    // time only while no work is held.
    if (next != kestrin_clock::TimePoint::max() || holds_ == 0)
      next = std::min(next, followed);
    else if (followed != kestrin_clock::TimePoint::max())
      break;
    // A wait of more than a year (a script's sleep of centuries, say) never
    // ends in virtual time either: a few such jumps would run the clock to
    // the end of its range.
    if (next != kestrin_clock::TimePoint::max() && next - now_ > kLongestJump)
      next = kestrin_clock::TimePoint::max();
    if (next == kestrin_clock::TimePoint::max()) {
      if (participants_ > 0 && !reportedStuck_) {
        reportedStuck_ = true;
        std::fprintf(stderr, "virtual clock: every participant waits without a deadline\n");
      }
      break;
    }
    if (next > now_) {
      now_ = next;
      ++jumps_;
    }
    wakeEachLocked([&](const Waiter& w) { return w.deadline <= now_; });
  }
}

void VirtualClock::block(Lock& l, Waiter& waiter, std::unique_lock<std::mutex>* user) {
  if (waiter.deadline <= now_) {
    if (user != nullptr) user->unlock();
  } else {
    waiters_.push_back(&waiter);
    if (waiter.participant) ++parked_;
    const bool loop = std::this_thread::get_id() == loopThread_;
    if (loop) ++loopWaiting_;
    advanceLocked();
    // The caller's lock goes only once the waiter is listed: a notifyAll
    // made under it after the caller's last look cannot be missed.
    if (user != nullptr) user->unlock();
    waiter.due.wait(l, [&] { return waiter.woken; });
    if (loop) --loopWaiting_;
  }
  l.unlock();
  if (user != nullptr) user->lock();
}

void VirtualClock::sleepFor(kestrin_clock::Duration duration) {
  Lock l(m_);
  Waiter waiter{nullptr, now_ + std::max(duration, kestrin_clock::Duration::zero()),
                participantOf == this};
  block(l, waiter, nullptr);
}

void VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             kestrin_clock::TimePoint deadline) {
  Lock l(m_);
  Waiter waiter{&cv, deadline, participantOf == this};
  block(l, waiter, &lock);
}

std::shared_ptr<VirtualClock::Follower> VirtualClock::follow(kestrin_clock::TimePoint deadline,
                                                             std::function<void()> due) {
  auto follower = std::make_shared<Follower>(deadline, std::move(due));
  follower->waiter.follower = follower.get();
  Lock l(m_);
  if (deadline <= now_) {
    follower->waiter.woken = true;
    ++loopHolds_;
    follower->due();
  } else {
    waiters_.push_back(&follower->waiter);
    advanceLocked();
  }
  return follower;
}

bool VirtualClock::cancel(Follower& follower) {
  Lock l(m_);
  if (follower.waiter.woken) return false;
  waiters_.remove(&follower.waiter);
  follower.waiter.woken = true;
  advanceLocked();
  return true;
}

void VirtualClock::delivered() {
  Lock l(m_);
  if (loopHolds_ > 0) --loopHolds_;
  advanceLocked();
}

void VirtualClock::setLoopThread() {
  Lock l(m_);
  loopThread_ = std::this_thread::get_id();
}

void VirtualClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) {
  waitUntil(lock, cv, kestrin_clock::TimePoint::max());
}

void VirtualClock::notifyAll(std::condition_variable& cv) {
  Lock l(m_);
  wakeEachLocked([&](const Waiter& w) { return w.cv == &cv; });
}

void VirtualClock::enter() {
  if (participantOf == this) {
    ++participantDepth;
    return;
  }
  Lock l(m_);
  participantOf = this;
  participantDepth = 1;
  ++participants_;
}

void VirtualClock::leave() {
  if (participantOf != this) return;
  if (--participantDepth > 0) return;
  Lock l(m_);
  participantOf = nullptr;
  --participants_;
  advanceLocked();
}

void VirtualClock::reserve() {
  Lock l(m_);
  ++participants_;
}

void VirtualClock::adopt() {
  participantOf = this;
  participantDepth = 1;
}

void VirtualClock::hold() {
  Lock l(m_);
  ++holds_;
}

void VirtualClock::release() {
  Lock l(m_);
  // A hold taken before the switch to this clock was taken on the real one.
  if (holds_ > 0) --holds_;
  advanceLocked();
}

}  // namespace sim
