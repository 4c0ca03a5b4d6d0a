// The registry of boxes, the public face of sim::Box, and the clock.
//
// The registry lives on the heap and is never destroyed, so that a host
// thread still inside hidapi while the process exits finds it intact; the
// boxes themselves are shut down at exit, which ends their script threads.
#include "registry.h"

#include "clock.h"
#include "plug_feed.h"

#include <chrono>
#include <mutex>

namespace sim {
namespace detail {
namespace {

struct Registry {
  std::mutex m;
  std::vector<std::shared_ptr<BoxCore>> boxes;
  int nextId = 1;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct ShutdownAtExit {
  ~ShutdownAtExit() { reset(); }
} shutdownAtExit;

}  // namespace

std::vector<std::shared_ptr<BoxCore>> pluggedBoxes() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  return r.boxes;
}

std::shared_ptr<BoxCore> boxAtPath(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  for (auto& b : r.boxes)
    if (b->path() == path) return b;
  return nullptr;
}

}  // namespace detail

double nowMs() {
  return std::chrono::duration<double, std::milli>(detail::clock().now().time_since_epoch())
      .count();
}

std::shared_ptr<Box> plug(const BoxOptions& options) {
  detail::Registry& r = detail::registry();
  std::shared_ptr<detail::BoxCore> core;
  {
    std::lock_guard<std::mutex> l(r.m);
    core = std::make_shared<detail::BoxCore>(options, r.nextId++);
    r.boxes.push_back(core);
  }
  detail::announceAttach(*core);
  return std::make_shared<Box>(core);
}

void reset() {
  detail::Registry& r = detail::registry();
  std::vector<std::shared_ptr<detail::BoxCore>> boxes;
  {
    std::lock_guard<std::mutex> l(r.m);
    boxes.swap(r.boxes);
  }
  for (auto& b : boxes) {
    b->remove();
    detail::announceDetach(*b);
  }
}

Box::Box(std::shared_ptr<detail::BoxCore> core) : core_(std::move(core)) {}
void Box::unplug() {
  core_->unplug();
  detail::announceDetach(*core_);
}
// Out and in again, as a cable pulled and put back: a watcher sees both.
void Box::replug() {
  if (!core_->replug()) return;
  detail::announceDetach(*core_);
  detail::announceAttach(*core_);
}
void Box::restart(Program target) { core_->restart(target); }
void Box::setOpenable(bool openable) { core_->setOpenable(openable); }
void Box::setAccessible(bool accessible) { core_->setAccessible(accessible); }
void Box::fault(const Faults& faults) { core_->fault(faults); }
void Box::clearFaults() { core_->fault(Faults()); }
std::vector<Request> Box::requests() const { return core_->requests(); }
void Box::clearRequests() { core_->clearRequests(); }
BoxState Box::state() const { return core_->state(true); }
BoxState Box::flags() const { return core_->state(false); }
std::array<uint8_t, 16> Box::key() const { return core_->key(); }
std::string Box::path() const { return core_->path(); }
std::string Box::serial() const { return core_->serial(); }
void Box::startScript(const std::string& lua) { core_->startScript(lua); }
std::string Box::takeOutput() { return core_->takeOutput(); }

}  // namespace sim
