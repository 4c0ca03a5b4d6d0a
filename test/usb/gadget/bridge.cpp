// The pumps between the gadget's character device and the virtual box. The box
// is reached through the virtual box library's hidapi face, the gadget being
// the box's only host; one thread carries reports in, one carries answers out.
#include "bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <hidapi/hidapi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace gadget {
namespace {

constexpr int kReport = 64;
constexpr int kSliceMs = 20;       // how often a waiting pump looks at its stop flags
constexpr int kNodeWaitMs = 5000;  // the node appears when the controller binds the function
constexpr int kFlushMs = 300;      // time for the host to take the last answer before a disconnect

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int openNode(const std::string& node) {
  for (int waited = 0; waited < kNodeWaitMs; waited += 10) {
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    sleepMs(10);
  }
  return -1;
}

}  // namespace

void Bridge::start() {
  stop_ = false;
  thread_ = std::thread([this] { supervise(); });
}

void Bridge::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  usb_.unbind();
  bound_ = false;
}

bool Bridge::present() const {
  // The model's own listing says whether the box is there (not unplugged,
  // not in the middle of a restart).
  hid_device_info* list = hid_enumerate(0, 0);
  bool found = false;
  const std::string path = box_->path();
  for (hid_device_info* i = list; i; i = i->next)
    if (path == i->path) found = true;
  hid_free_enumeration(list);
  return found;
}

void Bridge::supervise() {
  while (!stop_) {
    if (present())
      serveOnce();
    else
      sleepMs(5);
  }
}

bool Bridge::deliver(int fd, const unsigned char* report, const std::atomic<bool>& done) {
  // The function takes one input report at a time; the next waits until the
  // host has read the one before (as a device's IN endpoint does).
  while (!stop_ && !done) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kSliceMs) <= 0 || !(p.revents & POLLOUT)) continue;
    ssize_t n = write(fd, report, kReport);
    if (n == kReport) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return false;
}

void Bridge::serveOnce() {
  hid_device* dev = hid_open_path(box_->path().c_str());
  if (!dev) {
    sleepMs(5);
    return;
  }
  std::string why;
  if (!usb_.bind(&why)) {
    std::fprintf(stderr, "gadget: %s\n", why.c_str());
    hid_close(dev);
    sleepMs(200);
    return;
  }
  bound_ = true;
  ++enumerations_;
  int fd = openNode(usb_.node());
  if (fd < 0)
    std::fprintf(stderr, "gadget: cannot open %s: %s\n", usb_.node().c_str(), std::strerror(errno));

  std::atomic<bool> done{fd < 0};
  std::thread in([&] {
    unsigned char report[128];
    while (!stop_ && !done) {
      if (hold_) {
        sleepMs(5);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kSliceMs) <= 0 || !(p.revents & POLLIN)) continue;
      ssize_t n = read(fd, report, sizeof report);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      if (n != kReport) {
        // The box only ever sees whole reports; anything else the host sent is dropped.
        std::fprintf(stderr, "gadget: dropped an output report of %zd bytes\n", n);
        continue;
      }
      if (hid_write(dev, report, kReport) < 0) break;  // the box went away
    }
  });

  // Answers go out until the box goes away (unplug, restart) or we stop.
  unsigned char answer[kReport];
  while (!stop_ && !done) {
    int n = hid_read_timeout(dev, answer, kReport, kSliceMs);
    if (n < 0) break;
    if (n == kReport && !deliver(fd, answer, done)) break;
  }
  // Let the host take the last answer (a restart's, say) before the disconnect.
  if (fd >= 0) {
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, kFlushMs);
  }
  done = true;
  in.join();
  usb_.unbind();
  bound_ = false;
  if (fd >= 0) close(fd);
  hid_close(dev);
}

}  // namespace gadget
