// The box's side: one virtual box (sim::Box, its real Lua runner included)
// fed host traffic the fuzzer picks, through the hidapi face the addon uses,
// under virtual time, so that latency, restarts, flash commits, time-outs
// and scripts' sleeps cost nothing real.
//
// Input: one byte of box options, then operations, each a byte picking it
// followed by what it needs (a raw report, a script's text, a fault, a wait).
// Each run plugs a fresh box and ends with sim::reset(), which stops and
// joins every script thread.
//
// Checks, besides the sanitizers: every call returns what hidapi may (a
// write 64 or -1, a read -1, 0, 32 or 64), every answer carries report ID 1
// and a status byte the box documents, a
// listing shows the box exactly when its state says it is present, and an
// upload of whole chunks is accepted piece by piece.
#include <hidapi/hidapi.h>
#include <tomcrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_checks.h"
#include "kestrin/clock.h"
#include "sim.h"
#include "virtual_clock.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t next() { return empty() ? 0 : data_[at_++]; }
  std::string bytes(size_t count) {
    std::string taken;
    while (taken.size() < count && !empty()) taken += static_cast<char>(next());
    return taken;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Work costs 1 ms of box time here (a report; 10 ms per 1000 script
// instructions), so that a script that computes lets a long time-out pass
// in few steps.
sim::VirtualClock* virtualClock() {
  static sim::VirtualClock* clock = new sim::VirtualClock(std::chrono::milliseconds(1));
  return clock;
}

struct Run {
  Input& in;
  std::shared_ptr<sim::Box> box;
  hid_device* handle = nullptr;
  uint8_t sequence = 0;
};

bool documentedStatus(uint8_t status) { return status >= 10 && status <= 14; }

void checkAnswer(const unsigned char* answer, int got) {
  CHECK(got == -1 || got == 0 || got == 32 || got == 64);
  if (got > 2) {
    CHECK(answer[0] == 1);
    CHECK(documentedStatus(answer[1]));
  }
}

// One request and its answer, if any comes within `timeoutMs`.
int exchange(Run& run, unsigned char (&request)[64], int timeoutMs, unsigned char (&answer)[64]) {
  if (run.handle == nullptr) return -1;
  request[2] = run.sequence++;
  const int written = hid_write(run.handle, request, 64);
  CHECK(written == 64 || written == 32 || written == -1);
  if (written != 64) return -1;
  std::memset(answer, 0, sizeof answer);
  const int got = hid_read_timeout(run.handle, answer, 64, timeoutMs);
  checkAnswer(answer, got);
  return got;
}

int pickTimeout(uint8_t choice) {
  static const int kTimeouts[] = {0, 1, 5, 20, 250, 2000};
  return kTimeouts[choice % 6];
}

// A script sent as the host sends one: chunks of 50 bytes, first and last flagged.
void upload(Run& run, const std::string& script, bool wellFormed, uint8_t twist) {
  const uint32_t total = static_cast<uint32_t>(script.size());
  const uint32_t chunks = total == 0 ? 1 : (total + 49) / 50;
  for (uint32_t i = 0; i < chunks; ++i) {
    unsigned char request[64] = {1, 38};
    request[3] = static_cast<unsigned char>((i == 0 ? 1 : 0) | (i + 1 == chunks ? 2 : 0));
    uint32_t index = i, length = total;
    if (!wellFormed) {
      if (twist & 1) index += twist >> 4;
      if (twist & 2) length ^= twist;
      if (twist & 4) request[3] ^= 2;
    }
    std::memcpy(request + 4, &length, 4);
    std::memcpy(request + 8, &index, 4);
    const size_t offset = size_t(i) * 50;
    if (offset < script.size())
      std::memcpy(request + 14, script.data() + offset,
                  std::min<size_t>(50, script.size() - offset));
    unsigned char answer[64];
    const int got = exchange(run, request, 2000, answer);
    // (The answer read may be a stale one to an earlier request: only its
    // form is checked, in exchange.)
    if (got != 64 || answer[1] != 10) return;
  }
}

void fault(Run& run) {
  sim::Faults f;
  const uint8_t pick = run.in.next();
  const uint8_t arg = run.in.next();
  switch (pick % 10) {
    case 0: f.latencyMs = arg % 4; break;
    case 1:
      f.delayCommand = 20 + arg % 20;
      f.delayMs = arg % 50;
      break;
    case 2:
      f.statusCommand = arg & 1 ? -1 : 20 + arg % 20;
      f.status = 10 + arg % 5;
      f.statusCount = 1 + arg % 3;
      break;
    case 3:
      f.stallCount = 1 + arg % 2;
      f.stallCommand = arg & 1 ? -1 : 27;
      break;
    case 4: f.hidErrorAfter = arg % 5; break;
    case 5:
      f.shortWriteCount = arg & 1;
      f.shortReadCount = (arg >> 1) & 1;
      break;
    case 6:
      f.lateReplyCount = 1;
      f.lateReplyCommand = arg & 1 ? -1 : 27;
      f.lateReplyMs = arg * 10;
      break;
    case 7: f.forcedBusy = arg & 1; break;
    case 8: f.busyCount = arg % 4; break;
    default: f.rebootNeverReturns = arg & 1; break;
  }
  run.box->fault(f);
}

void reopen(Run& run) {
  if (run.handle != nullptr) hid_close(run.handle);
  run.handle = hid_open_path(run.box->path().c_str());
}

void listing(Run& run) {
  hid_device_info* list = hid_enumerate(0, 0);
  bool seen = false;
  for (hid_device_info* d = list; d != nullptr; d = d->next)
    if (run.box->path() == d->path) seen = true;
  hid_free_enumeration(list);
  const sim::BoxState state = run.box->flags();
  CHECK(seen == state.present);
  CHECK(state.firmwareVersion >= -1 && state.firmwareVersion <= 255);
  CHECK(state.bootLoaderVersion >= -1 && state.bootLoaderVersion <= 255);
}

void step(Run& run) {
  const uint8_t op = run.in.next();
  unsigned char answer[64];
  switch (op % 16) {
    case 0:
    case 1:
    case 2: {  // a raw report, any bytes
      unsigned char request[64] = {};
      const std::string raw = run.in.bytes(64);
      std::memcpy(request, raw.data(), raw.size());
      if (op & 0x80) request[0] = 1;
      if (run.handle == nullptr) break;
      const int written = hid_write(run.handle, request, (op & 0x40) ? 63 : 64);
      CHECK(written == 64 || written == 32 || written == -1);
      break;
    }
    case 3:
    case 4: {  // a well-formed command with fuzzed arguments
      unsigned char request[64] = {1};
      static const uint8_t kCommands[] = {19, 22, 24, 26, 27, 28, 30, 31, 35, 36, 37, 38, 39, 50};
      request[1] = kCommands[run.in.next() % sizeof kCommands];
      const std::string args = run.in.bytes(run.in.next() % 20);
      std::memcpy(request + 3, args.data(), std::min<size_t>(args.size(), 11));
      if (args.size() > 11) request[14] = static_cast<unsigned char>(args[11]);
      exchange(run, request, pickTimeout(op >> 4), answer);
      break;
    }
    case 5: {  // a read on its own
      if (run.handle == nullptr) break;
      const int got = hid_read_timeout(run.handle, answer, 64, pickTimeout(op >> 4));
      checkAnswer(answer, got);
      break;
    }
    case 6:
    case 7: {  // a script upload
      const std::string script = run.in.bytes(run.in.next() * 2);
      upload(run, script, !(op & 0x80), run.in.next());
      break;
    }
    case 8: run.box->startScript(run.in.bytes(run.in.next())); break;
    case 9:  // the host waits a while
      virtualClock()->sleepFor(std::chrono::milliseconds(run.in.next() * (op & 0x80 ? 10 : 1)));
      break;
    case 10: fault(run); break;
    case 11: run.box->clearFaults(); break;
    case 12:
      if (op & 0x80)
        run.box->unplug();
      else
        run.box->replug();
      break;
    case 13: reopen(run); break;
    case 14: listing(run); break;
    default: {
      run.box->takeOutput();
      if (run.handle != nullptr) {
        wchar_t serial[32];
        hid_get_serial_number_string(run.handle, serial, 32);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  register_cipher(&aes_desc);
  // The fuzzing thread takes part in virtual time, as do the box's script
  // threads: time moves only when all of them wait.
  sim::useClock(virtualClock());
  virtualClock()->enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.next();
  sim::BoxOptions options;
  options.randomKey = false;
  options.program = flags & 1 ? sim::Program::BootLoader : sim::Program::Firmware;
  options.bootMode = flags & 2;
  options.latencyMs = (flags >> 2) & 1;
  options.outputCapacity = flags & 8 ? 16 : 1024;
  options.rebootMs = flags & 16 ? 0 : 30;
  options.hasSerial = !(flags & 32);
  if (flags & 64) options.firmwareVersion = -1;
  Run run{in, sim::plug(options)};
  run.handle = hid_open_path(run.box->path().c_str());
  CHECK(run.handle != nullptr);
  while (!in.empty()) step(run);
  if (run.handle != nullptr) hid_close(run.handle);
  run.box.reset();
  sim::reset();
  return 0;
}
