// The feeds of plug events and which boxes they have been told of.
#include "plug_feed.h"

#ifdef _WIN32
#include "plug_wake_windows.h"
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "box_core.h"

namespace sim {
namespace detail {
namespace {

struct Feed {
  int fd = -1;
#ifdef _WIN32
  Wake wake;
#endif
  std::deque<std::pair<bool, hid_device_info*>> events;
  bool lost = false;
};

// Heap held and never destroyed: the registry's exit-time reset still
// announces its boxes' detach.
struct Feeds {
  std::mutex m;
  std::set<Feed*> open;
  std::set<const BoxCore*> attached;
};

Feeds& feeds() {
  static Feeds* f = new Feeds;
  return *f;
}

// The descriptor polls readable while the feed holds an event or a loss.
void signalLocked(Feed& feed) {
#ifdef _WIN32
  signalWake(feed.wake);
#else
  const uint64_t one = 1;
  if (write(feed.fd, &one, sizeof one) < 0) {
    // The counter is far from full: one write per event, one read per drain.
  }
#endif
}

void quietLocked(Feed& feed) {
#ifdef _WIN32
  quietWake(feed.wake);
#else
  uint64_t count = 0;
  if (read(feed.fd, &count, sizeof count) < 0) {
    // Already zero.
  }
#endif
}

void announce(const BoxCore& box, bool attach) {
  Feeds& f = feeds();
  std::lock_guard<std::mutex> l(f.m);
  const bool known = f.attached.count(&box) != 0;
  if (known == attach) return;
  if (attach) {
    f.attached.insert(&box);
  } else {
    f.attached.erase(&box);
  }
  for (Feed* feed : f.open) {
    hid_device_info* info = describeBox(box, true);
    if (info == nullptr) {
      feed->lost = true;
    } else {
      try {
        feed->events.emplace_back(attach, info);
      } catch (const std::bad_alloc&) {
        hid_free_enumeration(info);
        feed->lost = true;
      }
    }
    signalLocked(*feed);
  }
}

}  // namespace

void announceAttach(const BoxCore& box) { announce(box, true); }
void announceDetach(const BoxCore& box) { announce(box, false); }

}  // namespace detail
}  // namespace sim

using sim::detail::Feed;
using sim::detail::feeds;

extern "C" {

void* kestrin_sim_plug_feed_open(int* fd) {
  if (fd == nullptr) return nullptr;
  auto* feed = new (std::nothrow) Feed;
  if (feed == nullptr) return nullptr;
#ifdef _WIN32
  if (!sim::detail::openWake(feed->wake, feed->fd)) feed->fd = -1;
#else
  feed->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
  if (feed->fd < 0) {
    delete feed;
    return nullptr;
  }
  auto& f = feeds();
  std::lock_guard<std::mutex> l(f.m);
  try {
    f.open.insert(feed);
  } catch (const std::bad_alloc&) {
#ifdef _WIN32
    sim::detail::closeWake(feed->wake);
#else
    close(feed->fd);
#endif
    delete feed;
    return nullptr;
  }
  *fd = feed->fd;
  return feed;
}

int kestrin_sim_plug_feed_next(void* handle, int* attached, hid_device_info** box) {
  auto* feed = static_cast<Feed*>(handle);
  if (feed == nullptr || attached == nullptr || box == nullptr) return 0;
  auto& f = feeds();
  std::lock_guard<std::mutex> l(f.m);
  if (feed->lost) {
    feed->lost = false;
    if (feed->events.empty()) sim::detail::quietLocked(*feed);
    return -1;
  }
  if (feed->events.empty()) {
    sim::detail::quietLocked(*feed);
    return 0;
  }
  *attached = feed->events.front().first ? 1 : 0;
  *box = feed->events.front().second;
  feed->events.pop_front();
  if (feed->events.empty()) sim::detail::quietLocked(*feed);
  return 1;
}

void kestrin_sim_plug_feed_close(void* handle) {
  auto* feed = static_cast<Feed*>(handle);
  if (feed == nullptr) return;
  auto& f = feeds();
  {
    std::lock_guard<std::mutex> l(f.m);
    f.open.erase(feed);
  }
  for (auto& event : feed->events) hid_free_enumeration(event.second);
#ifdef _WIN32
  sim::detail::closeWake(feed->wake);
#else
  close(feed->fd);
#endif
  delete feed;
}
}
