// The virtual box: a model of a Kestrin box held in this process, reached
// through the hidapi C API that this library also exports (hidapi_shim.cpp).
//
// Tests plug boxes, drive them through hidapi exactly as the addon does, and
// inspect or disturb them through sim::Box. Everything here is thread safe.
#ifndef KESTRIN_SIM_SIM_H
#define KESTRIN_SIM_SIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrin_io {
struct Attachment;
}
namespace kestrin_clock {
class Source;
}

namespace sim {

enum class Program { Firmware, BootLoader };

// Answer status bytes. 10 is success; every refusal carries one of the others.
enum Status : uint8_t {
  kOk = 10,
  kBusy = 11,          // a script runs, a flash commit is in progress, or forced busy
  kWrongProgram = 12,  // the command is not available in the program now running
  kBadArgument = 13,   // a field of the request is out of range or out of order
  kUnknownCommand = 14,
};

constexpr size_t kAreaSize = 512 * 1024;
constexpr size_t kImageHeaderSize = 16;

struct BoxOptions {
  std::string serial = "KSTR00000001";  // the USB serial string
  bool hasSerial = true;                // false: the box reports no serial string (NULL)
  uint16_t vendorId = 0x0483, productId = 0x5750;
  std::array<uint8_t, 16> key{};  // the payload key the box hands out (command 35)
  bool randomKey = true;          // true: key is drawn at random per box (then key() tells it)
  int firmwareVersion = 12, bootLoaderVersion = 3;  // images of these versions fill the two areas;
                                                    // a negative version leaves that area erased
  Program program = Program::Firmware;              // what runs at plug time
  bool bootMode = false;                            // true: a restart comes up in the bootloader
  unsigned rebootMs = 200;       // absent from enumeration this long after 31 / 22
  unsigned flashMs = 5;          // busy this long after a block commit (19 / 36)
  unsigned latencyMs = 0;        // per report and direction (models USB frames)
  size_t outputCapacity = 1024;  // bytes the script output queue holds; print blocks when full
};

struct Faults {  // every field off by default; fault() replaces all faults
#define SIM_FAULT(type, name, off) type name = (off);
#include "faults.def"
#undef SIM_FAULT
};

struct Request {
  double at;
  std::array<uint8_t, 64> report;
};  // at: nowMs() when received

struct BoxState {
  Program program;
  bool bootMode, busy, outputPending, scriptRunning, present;
  int firmwareVersion, bootLoaderVersion;  // -1: no valid image in that area
  std::vector<uint8_t> firmwareArea, bootLoaderArea;
};  // 512 KiB each

namespace detail {
class BoxCore;
}

class Box {
 public:
  explicit Box(std::shared_ptr<detail::BoxCore> core);

  void unplug();
  void replug();                 // a power cycle: the box boots as after a restart
  void restart(Program target);  // as 31 / 22 do: away for rebootMs, then running `target`
  void setOpenable(bool);        // false: held by someone else, hid_open_path fails
  void setAccessible(bool);      // false: this process may not open the device node (no
                                 // permission): listed without serial, hid_open_path fails
  void fault(const Faults&);
  void clearFaults();
  std::vector<Request> requests() const;
  void clearRequests();
  BoxState state() const;
  // The same without the copies of the two flash areas (left empty): cheap
  // enough for a fuzzer to look after every step.
  BoxState flags() const;
  std::array<uint8_t, 16> key() const;
  std::string path() const;
  std::string serial() const;
  void startScript(
      const std::string& lua);  // as if uploaded: lets a test plug a box that runs a script
  std::string takeOutput();     // drains the box's output queue (test helper)

 private:
  std::shared_ptr<detail::BoxCore> core_;
};

std::shared_ptr<Box> plug(const BoxOptions& = BoxOptions());
void reset();                                          // remove every box, clear every log
std::vector<uint8_t> image(int version, size_t size);  // image the box reports as that version
int imageVersion(const uint8_t* area, size_t size);    // version of the image at the start, or -1
double nowMs();  // the clock of the request log (monotonic ms)
// Failures inside the process rather than of a box: a hidapi call fails as
// hidapi reports a failure (enumerate and open NULL, write, read and the
// serial string -1), or a box's Lua allocator refuses (the script then runs
// out of memory where it stands). A plan fails the call numbered `failAt`
// (0: the next one) counted from when it is set, and/or each call with
// probability perMillion / 10^6 drawn from `seed`. (hid_close cannot report
// a failure, so it has none.)
enum class Call { Enumerate, Open, Write, Read, SerialString, LuaAlloc, kCount };
struct Injection {
  Call call;
  long failAt = -1;
  unsigned perMillion = 0;
  uint64_t seed = 1;
};
struct InjectionCounts {
  uint64_t calls, failed;
};                                   // since that call's plan was set
void inject(const Injection& plan);  // replaces the plan of plan.call
void clearInjections();              // no call fails; counts start again
InjectionCounts injectionCounts(Call call);

// The clock of every box's waits and timings (see virtual_clock.h); nullptr:
// real time. Switch only while no box has a script running or a call waiting.
// The device code attached to these boxes follows it.
void useClock(kestrin_clock::Source* source);
// The clock useClock chose, nullptr while the boxes keep real time.
kestrin_clock::Source* chosenClock();
size_t pluggedCount();  // boxes plugged and not removed by reset()

// How this process has used the hidapi entry points: the real library
// initialises itself lazily (and without a lock) when enumeration or an open
// comes before hid_init, so a program that uses it from several threads must
// call hid_init first. Counted for the life of the process.
struct HidapiUse {
  int initCalls;
  bool usedBeforeInit;
};
HidapiUse hidapiUse();

// The boxes as the device code takes them (kestrin_io::attach): their hidapi
// calls, clock and plug feed. The addon attaches it through kestrin/sim; the
// native tests and harnesses directly.
const kestrin_io::Attachment& attachment();

}  // namespace sim

#endif  // KESTRIN_SIM_SIM_H
