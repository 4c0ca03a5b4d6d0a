// Construction, power (plug, unplug, restart) and the control face of a box,
// plus the calls through which its script thread reaches it.
#include "box_core.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "clock.h"
#include "script_runner.h"

namespace sim {
namespace detail {
namespace {

constexpr size_t kPlugImageSize = 16 * 1024;

// The contents of an area at plug time, one per version, shared by every box
// until it writes there (kept for the life of the process).
std::shared_ptr<std::vector<uint8_t>> makeArea(int version) {
  static std::mutex m;
  static std::map<int, std::shared_ptr<std::vector<uint8_t>>> made;
  if (version < 0) version = -1;
  std::lock_guard<std::mutex> l(m);
  auto& area = made[version];
  if (!area) {
    area = std::make_shared<std::vector<uint8_t>>(kAreaSize, 0xFF);  // erased flash
    if (version >= 0) {
      std::vector<uint8_t> img = image(version, kPlugImageSize);
      std::copy(img.begin(), img.end(), area->begin());
    }
  }
  return area;
}

}  // namespace

void FlashArea::write(size_t offset, const uint8_t* data, size_t length) {
  // Still shared with the plug-time contents: this box's own copy first.
  if (bytes_.use_count() > 1) bytes_ = std::make_shared<std::vector<uint8_t>>(*bytes_);
  std::copy(data, data + length, bytes_->begin() + offset);
  known_ = false;
}

BoxCore::BoxCore(const BoxOptions& options, int id)
    : options_(options),
      path_("sim:1-" + std::to_string(id) + ":1.0"),
      key_(options.key),
      program_(options.program),
      bootMode_(options.bootMode),
      firmwareArea_(makeArea(options.firmwareVersion)),
      bootLoaderArea_(makeArea(options.bootLoaderVersion)) {
  if (options.randomKey) {
    std::random_device rd;
    for (auto& b : key_) b = uint8_t(rd());
  }
  staging_.fill(0xFF);
  if (program_ == Program::Firmware) bootLocked(Program::Firmware);
}

BoxCore::~BoxCore() {
  {
    Lock l(m_);
    stopScriptLocked(true);
  }
  finishedRuns_.clear();  // joins
}

bool BoxCore::presentLocked(double now) const {
  if (!plugged_ || removed_) return false;
  if (now < absentFrom_) return true;
  if (awayUntilReplug_) return false;
  return now >= absentUntil_;
}

bool BoxCore::busyLocked(double now) const { return scriptRunning_ || now < flashBusyUntil_; }

void BoxCore::killPortsLocked(Port::Dead how) {
  const double now = nowMs();
  for (auto& p : ports_) {
    if (p->dead != Port::Dead::No) continue;
    p->dead = how;
    // hidapi hands over the reports it had already received before it reports
    // the disconnect; what was still on its way is lost with the box. A
    // restart lets the host read even the answer to the restarting command.
    if (how == Port::Dead::Unplugged) {
      while (!p->queue.empty() && p->queue.back().readyAt > now) p->queue.pop_back();
    } else if (how == Port::Dead::HidError) {
      p->queue.clear();
    }
  }
  ports_.clear();
  // After an error that is not a disconnect the failed handle still holds
  // the claimed interface: nobody opens the box until that handle is closed.
  if (how != Port::Dead::HidError) claimedBy_ = nullptr;
  clock().notifyAll(cv_);
}

void BoxCore::stopScriptLocked(bool abandon) {
  if (!run_) return;
  run_->requestStop();
  clock().notifyAll(cv_);
  if (abandon) {
    // The box has lost power or restarted: the run is gone at once; its thread
    // winds down on its own and is joined later, outside the lock.
    scriptRunning_ = false;
    finishedRuns_.push_back(std::move(run_));
  }
}

void BoxCore::startScriptLocked(std::string source) {
  if (run_) {
    run_->requestStop();
    // A print or sleep of the old run must see the stop now: the old thread
    // is joined right after, by the same caller.
    clock().notifyAll(cv_);
    finishedRuns_.push_back(std::move(run_));
  }
  run_.reset(new ScriptRun(this, std::move(source)));
  scriptRunning_ = true;
  run_->start();
}

void BoxCore::reapScripts() {
  std::vector<std::unique_ptr<ScriptRun>> done;
  {
    Lock l(m_);
    done.swap(finishedRuns_);
  }
  done.clear();  // joins each thread
}

void BoxCore::powerDownLocked(Port::Dead how) {
  stopScriptLocked(true);
  output_.clear();
  uploading_ = false;
  uploadBuffer_.clear();
  staging_.fill(0xFF);
  flashBusyUntil_ = 0;
  killPortsLocked(how);
}

void BoxCore::bootLocked(Program target) {
  // Without a valid firmware image only the bootloader can run.
  if (target == Program::Firmware && firmwareArea_.version() < 0) target = Program::BootLoader;
  program_ = target;
}

void BoxCore::restartLocked(Program target, double answerAt) {
  powerDownLocked(Port::Dead::Restarted);
  bootLocked(target);
  absentFrom_ = answerAt;
  absentUntil_ = answerAt + options_.rebootMs;
  awayUntilReplug_ = faults_.rebootNeverReturns;
}

void BoxCore::unplug() {
  {
    Lock l(m_);
    plugged_ = false;
    powerDownLocked(Port::Dead::Unplugged);
  }
  reapScripts();
}

bool BoxCore::replug() {
  {
    Lock l(m_);
    if (removed_) return false;
    powerDownLocked(Port::Dead::Unplugged);
    plugged_ = true;
    awayUntilReplug_ = false;
    absentFrom_ = absentUntil_ = 0;
    bootLocked(bootMode_ ? Program::BootLoader : Program::Firmware);
  }
  reapScripts();
  return true;
}

void BoxCore::restart(Program target) {
  {
    Lock l(m_);
    if (!plugged_ || removed_) return;
    restartLocked(target, nowMs());
  }
  reapScripts();
}

void BoxCore::remove() {
  {
    Lock l(m_);
    removed_ = true;
    powerDownLocked(Port::Dead::Unplugged);
  }
  reapScripts();
}

void BoxCore::setOpenable(bool openable) {
  Lock l(m_);
  openable_ = openable;
}

void BoxCore::setAccessible(bool accessible) {
  Lock l(m_);
  accessible_ = accessible;
}

bool BoxCore::accessible() const {
  Lock l(m_);
  return accessible_;
}

void BoxCore::fault(const Faults& faults) {
  Lock l(m_);
  faults_ = faults;
}

std::vector<Request> BoxCore::requests() const {
  Lock l(m_);
  return log_.all();
}

void BoxCore::clearRequests() {
  Lock l(m_);
  log_.clear();
}

BoxState BoxCore::state(bool withAreas) const {
  Lock l(m_);
  double now = nowMs();
  return BoxState{program_,
                  bootMode_,
                  busyLocked(now) || faults_.forcedBusy,
                  !output_.empty(),
                  scriptRunning_,
                  presentLocked(now),
                  firmwareArea_.version(),
                  bootLoaderArea_.version(),
                  withAreas ? firmwareArea_.bytes() : std::vector<uint8_t>(),
                  withAreas ? bootLoaderArea_.bytes() : std::vector<uint8_t>()};
}

void BoxCore::startScript(const std::string& lua) {
  {
    Lock l(m_);
    uploading_ = false;
    startScriptLocked(lua);
  }
  reapScripts();
}

std::string BoxCore::takeOutput() {
  Lock l(m_);
  std::string out(output_.begin(), output_.end());
  output_.clear();
  clock().notifyAll(cv_);
  return out;
}

bool BoxCore::putOutput(ScriptRun& run, const char* data, size_t length) {
  Lock l(m_);
  const size_t capacity = std::max<size_t>(options_.outputCapacity, 1);
  while (length > 0) {
    while (!run.stopRequested() && output_.size() >= capacity) clock().wait(l, cv_);
    if (run.stopRequested()) return false;
    size_t n = std::min(length, capacity - output_.size());
    output_.insert(output_.end(), data, data + n);
    data += n;
    length -= n;
  }
  return true;
}

bool BoxCore::sleepFor(ScriptRun& run, double ms) {
  Lock l(m_);
  const double until = nowMs() + ms;
  while (!run.stopRequested() && nowMs() < until) clock().waitUntil(l, cv_, timePointOf(until));
  return !run.stopRequested();
}

void BoxCore::scriptEnded(ScriptRun& run) {
  Lock l(m_);
  if (run_.get() == &run) scriptRunning_ = false;
  clock().notifyAll(cv_);
}

}  // namespace detail
}  // namespace sim
