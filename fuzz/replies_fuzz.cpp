// The device operations against a box whose every answer the fuzzer picks.
//
// The input is two streams: its first two bytes (little-endian) tell how
// many bytes after them are operations (each a byte picking the operation, followed by what that
// operation needs: sizes, script and image bytes); the rest is what the box
// answers (listings, the fate of each reply, reply bytes, serial strings).
// Once the answers are used up the box answers as a healthy one; once the
// operations are, the device object is destroyed, and no handle or listing
// may be left behind.
//
// Mode switches and updates restart the box, and the host then waits for it
// (seconds of its time-outs and reconnection waits): all under virtual time,
// so they cost nothing real. Two operation values reach them;
// FUZZ_REPLIES_RESTARTS=0 leaves them out.
//
// Besides the sanitizers and the box's own checks of every request, the
// harness checks what the operations hand back: codes in their documented
// ranges, every output byte of an accepted reply handed over exactly once,
// and uploaded procedures arriving whole and in order.
#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_checks.h"
#include "fuzzed_box.h"
#include "kestrin/clock.h"
#include "kestrin/kestrin.h"
#include "virtual_clock.h"

namespace {

using fuzz_box::Exchange;

struct Run {
  fuzz_box::ByteSource& input;  // the operation stream
  fuzz_box::FuzzedBox& box;
  kestrin& device;
  fuzz_checks::Key key{};  // the key the device accepted last
};

// Output bytes of the accepted answers to command 37 from `from` on, in
// order: what a fetch must have collected.
std::string acceptedOutput(size_t from) {
  std::string collected;
  const auto& answers = fuzz_box::answersRead();
  for (size_t i = from; i < answers.size(); ++i) {
    const Exchange& answer = answers[i];
    if (answer.command != 37) continue;
    if (answer.length != 64 || answer.report[1] != 10) break;
    collected.append(reinterpret_cast<const char*>(answer.report.data()) + 14,
                     answer.report[3] < 50 ? answer.report[3] : 50);
    if (answer.report[4] == 0) break;
  }
  return collected;
}

// One fetch into the live or the result buffer, checked byte for byte.
void fetchOutput(Run& run, bool live) {
  // An envelope that cannot open sends nothing; it only picks the buffer.
  CHECK(run.device.processProcedure("", live) == kestrin::Result::badEnvelope);
  std::string sealed;
  if (live) {
    run.device.returnLiveBuffer();
  } else if (run.device.returnBuffer().empty()) {
    return;  // no key to seal with: the result buffer cannot be read back
  }
  // Read but unused: the seeds were made with a byte here.
  (void)run.input.next();
  const size_t mark = fuzz_box::answersRead().size();
  // Bytes of a late answer to an earlier fetch are kept and come first
  // (at most the two payloads the device keeps), then this fetch's own; the
  // late answer's read is one this harness's log does not attribute.
  const size_t keptLimit = 100;
  const kestrin::Result fetched = run.device.fetchStdOut(false);
  // Alone on the device a fetch collides only with the hand-over that
  // released it (not a lost box); it is never told of envelopes or sizes.
  CHECK(fetched == kestrin::Result::collided
            ? run.device.isReleased()
            : fetched != kestrin::Result::badEnvelope && fetched != kestrin::Result::badLength &&
                  fetched != kestrin::Result::failed);
  const std::string expected = acceptedOutput(mark);
  const auto collectedRight = [&](const std::string& got) {
    return got.size() >= expected.size() && got.size() - expected.size() <= keptLimit &&
           got.compare(got.size() - expected.size(), std::string::npos, expected) == 0;
  };
  if (live) {
    CHECK(collectedRight(run.device.returnLiveBuffer()));
    return;
  }
  const std::string envelope = run.device.returnBuffer();
  std::string plain;
  if (!envelope.empty()) {
    CHECK(fuzz_checks::open(run.key, envelope, &plain));
    CHECK(collectedRight(plain));
  }
}

// Uploads a procedure of fuzzer-chosen bytes and checks the chunks.
void upload(Run& run) {
  const bool live = run.input.next() & 1;
  const std::string counter = run.input.bytes(16) + std::string(16, '\0');
  const std::string script = run.input.bytes(run.input.next());
  const std::string envelope = fuzz_checks::seal(run.key, counter.substr(0, 16), script);
  const size_t mark = fuzz_box::requestsWritten().size();
  if (run.device.processProcedure(envelope, live) != kestrin::Result::ok) return;

  std::string received;
  uint32_t index = 0;
  const auto& requests = fuzz_box::requestsWritten();
  for (size_t i = mark; i < requests.size(); ++i, ++index) {
    const uint8_t* chunk = requests[i].report.data();
    CHECK(chunk[1] == 38);
    uint32_t total = 0, at = 0;
    std::memcpy(&total, chunk + 4, 4);
    std::memcpy(&at, chunk + 8, 4);
    CHECK(total == script.size() && at == index);
    CHECK(((chunk[3] & 1) != 0) == (index == 0));
    const bool last = (chunk[3] & 2) != 0;
    CHECK(last == (i + 1 == requests.size()));
    received.append(reinterpret_cast<const char*>(chunk) + 14, 50);
  }
  received.resize(script.size() < received.size() ? script.size() : received.size());
  CHECK(received == script);
}

bool restarts = false;
unsigned int lastPercent = 0;
void progress(unsigned int percent) {
  CHECK(percent <= 100 && percent >= lastPercent);
  lastPercent = percent;
}

void flash(Run& run) {
  const std::string image = run.input.bytes(run.input.u16() % 6200);
  lastPercent = 0;
  run.device.flashData(reinterpret_cast<const unsigned char*>(image.data()),
                       static_cast<unsigned int>(image.size()), run.input.next() % 3);
}

kestrin::Result update(Run& run) {
  lastPercent = 0;  // a new transfer starts its count again
  const uint8_t choice = run.input.next();
  const std::string image = run.input.bytes(run.input.u16() % 5000);
  const std::string envelope = fuzz_checks::seal(run.key, std::string(16, '\x5A'), image);
  const unsigned int size = static_cast<unsigned int>(image.size()) - 2 + (choice >> 2) % 24;
  using Result = kestrin::Result;
  const Result code = choice & 1 ? run.device.updateFirmware(envelope, size)
                                 : run.device.updateBootLoader(envelope, size, choice & 2);
  CHECK(code == Result::ok || code == Result::badEnvelope || code == Result::failed ||
        code == Result::notConnected || code == Result::badLength);
  return code;
}

void step(Run& run) {
  kestrin& device = run.device;
  const uint8_t op = run.input.next();
  if (op == 0xFE && restarts) {
    device.switchOperationMode(run.input.next() & 1);
    return;
  }
  if (op == 0xFF && restarts) {
    update(run);
    return;
  }
  switch (op % 22) {
    case 0:
    case 1: {
      const int code = op & 0x20 ? device.reconnect() : device.connectBox();
      CHECK(code >= 0 && code <= 3);
      break;
    }
    case 2: device.isConnected(); break;
    case 3: {
      const std::string serial = device.getSerialNumber();
      CHECK(serial == "No Box" || serial.size() <= 12);
      break;
    }
    case 4: {
      // Alone on the device, a status query never meets another exchange.
      bool busy = false;
      CHECK(device.isBusy(busy) != kestrin::Result::collided);
      break;
    }
    case 5: {
      const int mode = device.getBootMode();
      CHECK(mode >= -1 && mode <= 255);
      break;
    }
    case 6: {
      const int bootLoader = device.getBootLoaderVersion();
      const int firmware = device.getFirmwareVersion();
      CHECK(bootLoader >= -3 && bootLoader <= 255 && firmware >= -3 && firmware <= 255);
      device.getInfos();
      break;
    }
    case 7:
      if (device.initCryptKey()) {
        const auto& answers = fuzz_box::answersRead();
        std::memcpy(run.key.data(), answers.back().report.data() + 14, 16);
      }
      break;
    case 8:
    case 9: fetchOutput(run, op & 0x20); break;
    case 10: device.fetchStdOut(true); break;
    case 11:
    case 12: upload(run); break;
    case 13: device.terminateLua(); break;
    case 14:
      kestrin::listBoxes();
      kestrin::availableBoxes();
      break;
    case 15: flash(run); break;
    case 16: {
      const std::string piece = run.input.bytes(50) + std::string(50, '\0');
      device.write50ByteOfFirmwareToKestrinMemory(
          run.input.next() % 44, reinterpret_cast<const unsigned char*>(piece.data()),
          49 + run.input.next() % 3);
      device.flashDataChooser(run.input.next() - 4, run.input.next() % 3);
      break;
    }
    case 17: device.release(); break;
    case 18: device.registerCallbackFirmwareFlash(op & 0x20 ? progress : nullptr); break;
    case 19: device.isInBootLoader(); break;
    case 20: device.returnLiveBuffer(); break;
    default: device.returnBuffer(); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  register_cipher(&aes_desc);
  const char* flag = std::getenv("FUZZ_REPLIES_RESTARTS");
  restarts = flag == nullptr || flag[0] != '0';
  // One thread, no participant: every wait ends at once, time jumping to it.
  kestrin_clock::install(new sim::VirtualClock());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t announced = data[0] | (data[1] << 8);
  const size_t operations = announced < size - 2 ? announced : size - 2;
  fuzz_box::ByteSource input(data + 2, operations);
  fuzz_box::ByteSource answers(data + 2 + operations, size - 2 - operations);
  fuzz_box::FuzzedBox box(answers);
  fuzz_box::install(&box);
  fuzz_box::requestsWritten().clear();
  fuzz_box::answersRead().clear();
  {
    kestrin device(fuzz_box::kSerialText);
    Run run{input, box, device};
    while (!input.empty()) step(run);
  }
  CHECK(fuzz_box::openHandles() == 0);
  CHECK(fuzz_box::liveListings() == 0);
  return 0;
}
