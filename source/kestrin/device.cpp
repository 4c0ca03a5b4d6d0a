// Construction of the device object, the flags it shares with the binding
// and its workers, and the facade over the operation units.
#include "kestrin/clock.h"
#include "kestrin/envelope.h"
#include "kestrin/flash.h"
#include "kestrin/kestrin.h"
#include "kestrin/key.h"
#include "kestrin/status.h"
#include "kestrin/termination.h"
#include "kestrin/trace.h"
#include "kestrin/update.h"
#include "kestrin/upload.h"

#include <chrono>

namespace ops = kestrin_device;
using Result = kestrin::Result;

class kestrin::UpdateConnection final : public kestrin_device::Connection {
 public:
  explicit UpdateConnection(kestrin& box) : box(box) {}
  bool answers() override { return box.isConnected(); }
  bool reconnect() override { return box.hardReconnect(); }

 private:
  kestrin& box;
};

kestrin::kestrin(const char* serial)
    : released(false),
      output(state, released),
      transport(
          [](void* owner, const unsigned char* reply) {
            static_cast<kestrin_device::ScriptOutput*>(owner)->keepLate(reply);
          },
          &output),
      serialNumber(serial != nullptr ? serial : ""),
      closing(false) {}

kestrin::~kestrin() = default;

void kestrin::init() {
  transport.reset();
  state.reset();
  output.forgetPendingFetch();
  closing = false;
}

Result kestrin::lowLevelCommunication(unsigned char* out, unsigned char* in) {
  return transport.exchange(out, in);
}

bool kestrin::evaluateStatusToBool(int status) { return status == kestrin_protocol::kStatusOk; }

bool kestrin::isLocked() const { return state.locked(); }
void kestrin::setLocked(bool value) { state.setLocked(value); }
bool kestrin::isLiveScript() const { return state.liveScript(); }
unsigned int kestrin::getUSBTimeout() const { return transport.timeout(); }
void kestrin::setUSBTimeout(unsigned int milliseconds) { transport.setTimeout(milliseconds); }

void kestrin::registerCallbackFirmwareFlash(FlashProgressCallback callback) {
  if (callback == nullptr) return registerCallbackFirmwareFlash(nullptr);
  registerCallbackFirmwareFlash([callback](const UpdateProgress& report) {
    if (report.phase == UpdateProgress::Phase::kWriting) callback(report.percent);
  });
}

void kestrin::registerCallbackFirmwareFlash(UpdateProgressCallback callback) {
  progress.setCallback(std::move(callback));
}

void kestrin::registerCallbackFirmwareFlash(std::nullptr_t) {
  registerCallbackFirmwareFlash(UpdateProgressCallback());
}

bool kestrin::isClosing() const { return closing; }
void kestrin::setClosing(bool value) {
  {
    std::lock_guard<std::mutex> guard(waitLock);
    closing = value;
  }
  if (value) kestrin_clock::current().notifyAll(waitEnded);
}

bool kestrin::waitUnlessEnded(unsigned int milliseconds) {
  kestrin_trace::wait("unless-ended", milliseconds);
  std::unique_lock<std::mutex> guard(waitLock);
  const auto deadline = kestrin_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!closing && !released) {
    if (kestrin_clock::now() >= deadline) return true;
    kestrin_clock::current().waitUntil(guard, waitEnded, deadline);
  }
  return false;
}
bool kestrin::isTerminating() const { return state.terminating(); }
bool kestrin::isUpdating() const { return transport.updating(); }
void kestrin::setUpdating(bool value) { transport.setUpdating(value); }
void kestrin::setPriorityThread(bool callingThread) { transport.setPriorityThread(callingThread); }

kestrin::FetchTicket kestrin::registerPendingFetch() { return output.registerPendingFetch(); }
bool kestrin::isFetchCancelled(const FetchTicket& ticket) const {
  return output.isFetchCancelled(ticket);
}
bool kestrin::withdrawPendingFetch(const FetchTicket& ticket) {
  return output.withdrawPendingFetch(ticket);
}

uint8_t kestrin::getSequence() const { return transport.sequence(); }
bool kestrin::connectedFlag() const { return transport.connected(); }
kestrin::StatusCache kestrin::statusCache() const { return state.statusCache(); }
const std::string& kestrin::serialNumberText() const { return serialNumber; }

bool kestrin::replaceHandle(hid_device* next) { return transport.replaceHandle(next); }

void kestrin::recordConnectionVerdict(uint32_t generation, bool outcome) {
  transport.recordVerdict(generation, outcome);
}

void kestrin::release() {
  {
    std::lock_guard<std::mutex> guard(waitLock);
    released = true;
  }
  kestrin_clock::current().notifyAll(waitEnded);
  transport.release();
}

bool kestrin::isReleased() const { return released; }

// ---- status and mode commands ----
Result kestrin::isBusy(bool& busy) { return ops::status::isBusy(transport, busy); }
Result kestrin::queryBusy(bool& busy, int unansweredRetries) {
  return ops::status::queryBusy(transport, busy, unansweredRetries);
}
#define KESTRIN_QUERY(method, constant, noAnswer)                               \
  int kestrin::method() {                                                       \
    return ops::status::query(transport, kestrin_protocol::constant, noAnswer); \
  }
#include "kestrin/commands.def"
#undef KESTRIN_QUERY
Result kestrin::setBootMode(bool bootLoader) {
  return ops::status::setBootMode(transport, bootLoader);
}
void kestrin::reboot() { ops::status::reboot(transport, state); }
int kestrin::getType() const { return state.boxType(); }
bool kestrin::isInBootLoader() { return ops::status::inBootLoader(transport, state); }
void kestrin::bootFirmware() { ops::status::bootFirmware(transport, state); }
int kestrin::getBootLoaderVersion() { return ops::status::bootLoaderVersion(transport, state); }
int kestrin::getFirmwareVersion() { return ops::status::firmwareVersion(transport, state); }
std::string kestrin::getInfos() const { return ops::status::infos(state); }

// ---- envelopes ----
uint64_t kestrin::estimatedSize(uint64_t n) { return ops::envelope::estimatedSize(n); }
bool kestrin::envelopePlainLength(const std::string& envelope, uint64_t* length) {
  return ops::envelope::plainLength(envelope, length);
}
bool kestrin::aesDecrypt(const std::string& envelope, unsigned char* out, unsigned int* length) {
  return ops::envelope::open(transport, state, envelope, out, length);
}
bool kestrin::aesEncryptToString(const std::string& plain, std::string& envelope) {
  return ops::envelope::seal(transport, state, plain, envelope);
}

// ---- key, upload, output, termination ----
bool kestrin::initCryptKey() { return ops::key::fetch(transport, state, output); }
Result kestrin::runLua(const unsigned char* script, uint32_t length) {
  return ops::upload::sendScript(transport, script, length);
}
Result kestrin::processProcedure(const std::string& envelope, bool live) {
  return ops::upload::procedure(transport, state, output, envelope, live);
}
Result kestrin::fetchStdOut(bool discard, bool* more) {
  return output.fetch(transport, discard, more);
}
bool kestrin::clearBoxOutput() { return output.clearBox(transport); }
std::string kestrin::returnBuffer(bool* overflowed) {
  return output.takeResult(transport, overflowed);
}
std::string kestrin::returnLiveBuffer(bool keepCutCharacter, bool* overflowed) {
  return output.takeLive(keepCutCharacter, overflowed);
}
bool kestrin::outputFull() const { return output.full(); }
void kestrin::clearOutputBuffers() { output.clear(); }
bool kestrin::terminateLua() { return ops::termination::stopScript(transport, state, output); }

// ---- flash transfer ----
Result kestrin::write50ByteOfFirmwareToKestrinMemory(unsigned int index, const unsigned char* data,
                                                     int length) {
  return ops::flash::writePiece(transport, index, data, length);
}
Result kestrin::write2048ByteFirmwareToKestrinMemory(const unsigned char* block, int length) {
  return ops::flash::writeBlock(transport, block, length);
}
Result kestrin::flashDataChooser(int block, int target) {
  return ops::flash::commitBlock(transport, block, target);
}
Result kestrin::flashData(const unsigned char* image, unsigned int length, int target) {
  return ops::flash::writeImage(transport, progress, image, length, target);
}
bool kestrin::imageFitsFlash(uint64_t length) { return ops::flash::imageFits(length); }

// ---- mode switching and update sequences ----
bool kestrin::switchToBootloader() {
  UpdateConnection connection(*this);
  return ops::Update(transport, state, progress, connection).toBootloader();
}
bool kestrin::switchToFirmware() {
  UpdateConnection connection(*this);
  return ops::Update(transport, state, progress, connection).toFirmware();
}
bool kestrin::switchOperationMode(bool toFirmware) {
  UpdateConnection connection(*this);
  return ops::Update(transport, state, progress, connection).switchMode(toFirmware);
}
Result kestrin::updateFirmware(const std::string& envelope, unsigned int expectedSize) {
  UpdateConnection connection(*this);
  return ops::Update(transport, state, progress, connection).firmware(envelope, expectedSize);
}
Result kestrin::updateBootLoader(const std::string& envelope, unsigned int expectedSize,
                                 bool switchToFirmwareAfter) {
  UpdateConnection connection(*this);
  return ops::Update(transport, state, progress, connection)
      .bootLoader(envelope, expectedSize, switchToFirmwareAfter);
}
Result kestrin::checkUpdateImage(const std::string& envelope, unsigned int expectedSize,
                                 int target) {
  return ops::Update::checkImage(envelope, expectedSize, target);
}
