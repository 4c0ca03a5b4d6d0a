// The inner state of one virtual box and the operations on it.
//
// One mutex guards everything of a box: its identity flags, the program state,
// the flash areas, the output queue, the request log and the input queues of
// the handles open on it. One condition variable wakes every waiter (host
// reads, a script blocked in print or sleep). The script itself runs on a
// thread of its own (script_runner.cpp) and reaches the box only through
// putOutput, sleepFor and scriptEnded.
//
// Where each concern lives:
//   box_core.cpp      construction, power (plug, unplug, restart), control face
//   box_io.cpp        the host side: open, close, write, read, latency, faults
//   box_commands.cpp  what the box does with each command
//   script_runner.cpp the Lua interpreter and its sandbox
#ifndef KESTRIN_SIM_BOX_CORE_H
#define KESTRIN_SIM_BOX_CORE_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/protocol.h"
#include "request_log.h"
#include "sim.h"

namespace sim {
namespace detail {

class ScriptRun;

using Report = std::array<uint8_t, 64>;

struct Answer {
  double readyAt;  // when the report reaches the host's input queue
  Report data;
};

// A flash area and the version of the image in it, read again only after a write.
// Boxes plugged with the same image share its bytes until one writes (a
// fresh box then costs no 1 MiB of its own: tests and fuzzers plug many).
class FlashArea {
 public:
  explicit FlashArea(std::shared_ptr<std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<uint8_t>& bytes() const { return *bytes_; }
  int version() const {
    if (!known_) version_ = imageVersion(bytes_->data(), bytes_->size());
    known_ = true;
    return version_;
  }
  uint8_t reportedVersion() const { return version() < 0 ? 0 : uint8_t(version()); }
  void write(size_t offset, const uint8_t* data, size_t length);

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  mutable bool known_ = false;
  mutable int version_ = -1;
};

// One open hidapi handle on a box.
struct Port {
  enum class Dead { No, Unplugged, Restarted, HidError };
  std::deque<Answer> queue;  // answers in arrival order (readyAt never decreases)
  Dead dead = Dead::No;
};

class BoxCore {
 public:
  BoxCore(const BoxOptions& options, int id);
  ~BoxCore();
  BoxCore(const BoxCore&) = delete;
  BoxCore& operator=(const BoxCore&) = delete;

  // ---- control face (box_core.cpp) ----
  void unplug();
  bool replug();  // false for a box taken out of the registry
  void restart(Program target);
  void setOpenable(bool openable);
  void setAccessible(bool accessible);
  bool accessible() const;
  void fault(const Faults& faults);
  std::vector<Request> requests() const;
  void clearRequests();
  BoxState state(bool withAreas) const;
  std::array<uint8_t, 16> key() const { return key_; }
  const std::string& path() const { return path_; }
  const std::string& serial() const { return options_.serial; }
  void startScript(const std::string& lua);
  std::string takeOutput();
  void remove();  // taken out of the registry: dead for good

  // ---- enumeration and the host side (box_io.cpp) ----
  // Whether a listing for that pair (0 = any) shows the box right now.
  bool listed(uint16_t vendorId, uint16_t productId) const;
  std::shared_ptr<Port> open();
  void close(const std::shared_ptr<Port>& port);
  int write(Port& port, const uint8_t* data, size_t length);
  int read(Port& port, uint8_t* data, size_t length, int timeoutMs);
  bool alive(const Port& port) const;
  bool hasSerial() const { return options_.hasSerial; }
  uint16_t vendorId() const { return options_.vendorId; }
  uint16_t productId() const { return options_.productId; }

  // ---- the script thread's way in (box_core.cpp) ----
  // Both block while they wait and return false once the run was told to stop.
  bool putOutput(ScriptRun& run, const char* data, size_t length);
  bool sleepFor(ScriptRun& run, double ms);
  void scriptEnded(ScriptRun& run);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // box_core.cpp; all with the lock held
  bool presentLocked(double now) const;
  void powerDownLocked(Port::Dead how);
  void bootLocked(Program target);
  void restartLocked(Program target, double answerAt);
  void stopScriptLocked(bool abandon);
  void startScriptLocked(std::string source);
  void killPortsLocked(Port::Dead how);
  bool busyLocked(double now) const;
  void reapScripts();  // joins finished script threads; call without the lock

  // box_io.cpp
  bool hidErrorDueLocked();
  void countReportLocked();
  void dropOverflowLocked(Port& port, double now);

  // box_commands.cpp: carries out one request and fills its answer
  void handleLocked(const Report& request, Report& answer, double now, double answerAt);
  uint8_t statusReplyLocked(Report& answer, double now);
  uint8_t uploadChunkLocked(const Report& request, double now);
  uint8_t fetchOutputLocked(Report& answer);
  uint8_t writePieceLocked(const Report& request, double now);
  uint8_t commitBlockLocked(const Report& request, bool firmwareArea, double now);

  const BoxOptions options_;
  const std::string path_;
  std::array<uint8_t, 16> key_;

  mutable std::mutex m_;
  std::condition_variable cv_;

  // identity and power
  bool plugged_ = true;
  bool removed_ = false;
  bool openable_ = true;
  bool accessible_ = true;
  double absentFrom_ = 0, absentUntil_ = 0;
  bool awayUntilReplug_ = false;
  std::vector<std::shared_ptr<Port>> ports_;
  Port* claimedBy_ = nullptr;

  // program state
  Program program_;
  bool bootMode_;
  double flashBusyUntil_ = 0;
  FlashArea firmwareArea_, bootLoaderArea_;
  std::array<uint8_t, kestrin_protocol::kStagingSize> staging_;

  // script upload and run
  bool uploading_ = false;
  uint32_t uploadLength_ = 0, uploadNext_ = 0;
  std::string uploadBuffer_;
  bool scriptRunning_ = false;
  std::unique_ptr<ScriptRun> run_;
  std::vector<std::unique_ptr<ScriptRun>> finishedRuns_;
  std::deque<char> output_;

  // faults and the request log
  Faults faults_;
  RequestLog log_;
};

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_BOX_CORE_H
