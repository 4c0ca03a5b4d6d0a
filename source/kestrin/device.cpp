// Construction of the device object, and the flags it shares with the
// binding and its workers.
#include "kestrin/clock.h"
#include "kestrin/kestrin.h"
#include "kestrin/trace.h"

#include <chrono>

kestrin::kestrin(const char* serial)
    : transport(
          [](void* owner, const unsigned char* reply) {
            static_cast<kestrin*>(owner)->keepLateOutput(reply);
          },
          this),
      serialNumber(serial != nullptr ? serial : ""),
      lateOutputLength(0),
      lateOutput{},
      closing(false),
      outputOverflow(false),
      liveOutputOverflow(false),
      released(false) {}

kestrin::~kestrin() { clearOutputBuffers(); }

void kestrin::init() {
  transport.reset();
  state.reset();
  pendingFetch.reset();
  closing = false;
}

kestrin::Result kestrin::lowLevelCommunication(unsigned char* out, unsigned char* in) {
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
  std::lock_guard<std::mutex> guard(progressLock);
  flashProgressCallback = std::move(callback);
}

void kestrin::registerCallbackFirmwareFlash(std::nullptr_t) {
  registerCallbackFirmwareFlash(UpdateProgressCallback());
}

void kestrin::reportProgress(UpdateProgress::Phase phase, unsigned int block,
                             unsigned int blocks) const {
  UpdateProgressCallback callback;
  {
    std::lock_guard<std::mutex> guard(progressLock);
    callback = flashProgressCallback;
  }
  if (!callback) return;
  UpdateProgress report{phase, block, blocks, 0};
  // Division first, in doubles: the percentages embedders have always seen.
  if (blocks > 0)
    report.percent = static_cast<unsigned int>(static_cast<double>(block) / blocks * 100.0);
  callback(report);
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

uint8_t kestrin::getSequence() const { return transport.sequence(); }
bool kestrin::connectedFlag() const { return transport.connected(); }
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
