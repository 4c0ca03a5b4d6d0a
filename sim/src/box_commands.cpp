// What the box does with each command. Every request gets an answer with a
// status byte: 10 when carried out, one of the refusal codes of sim.h else.
#include <algorithm>
#include <cstring>

#include "box_core.h"
#include "clock.h"
#include "script_runner.h"

namespace sim {
namespace detail {
namespace {

constexpr size_t kPayload = 14;
constexpr size_t kChunk = 50;
constexpr size_t kBlockSize = 2048;
constexpr uint32_t kLastPiece = 43;  // the staging buffer holds 44 pieces
constexpr uint32_t kMaxScript = 1024 * 1024;

enum Command : uint8_t {
  kFlashFirmwareArea = 19,
  kBootFirmware = 22,
  kGetVersion = 24,
  kWritePiece = 26,
  kStatus = 27,
  kGetBootState = 28,
  kSetBootMode = 30,
  kReboot = 31,
  kGetKey = 35,
  kFlashBootLoaderArea = 36,
  kFetchOutput = 37,
  kRunLua = 38,
  kTerminateLua = 39,
};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void BoxCore::handleLocked(const Report& request, Report& answer, double now, double answerAt) {
  answer[0] = 1;
  answer[2] = request[2];  // echoed; the host does not rely on it
  uint8_t status = kOk;
  switch (request[1]) {
    case kStatus: status = statusReplyLocked(answer, now); break;
    case kGetVersion:
      answer[kPayload] =
          (program_ == Program::Firmware ? firmwareArea_ : bootLoaderArea_).reportedVersion();
      break;
    case kGetBootState: answer[kPayload] = program_ == Program::BootLoader ? 1 : 0; break;
    case kSetBootMode: bootMode_ = request[kPayload] != 0; break;
    case kReboot:
      restartLocked(bootMode_ ? Program::BootLoader : Program::Firmware, answerAt);
      break;
    case kBootFirmware:
      if (program_ != Program::BootLoader)
        status = kWrongProgram;
      else
        restartLocked(Program::Firmware, answerAt);
      break;
    case kGetKey:
      if (busyLocked(now) || faults_.forcedBusy)
        status = kBusy;
      else
        std::copy(key_.begin(), key_.end(), answer.begin() + kPayload);
      break;
    case kFetchOutput: status = fetchOutputLocked(answer); break;
    case kRunLua: status = uploadChunkLocked(request, now); break;
    case kTerminateLua:
      uploading_ = false;
      stopScriptLocked(false);
      break;
    case kWritePiece: status = writePieceLocked(request, now); break;
    case kFlashFirmwareArea: status = commitBlockLocked(request, true, now); break;
    case kFlashBootLoaderArea: status = commitBlockLocked(request, false, now); break;
    default: status = kUnknownCommand;
  }
  answer[1] = status;
}

uint8_t BoxCore::statusReplyLocked(Report& answer, double now) {
  bool injected = faults_.busyCount > 0;
  if (injected) --faults_.busyCount;
  answer[5] = program_ == Program::Firmware ? 1 : 2;
  answer[6] = bootLoaderArea_.reportedVersion();
  answer[8] = firmwareArea_.reportedVersion();
  answer[kPayload] = (injected || faults_.forcedBusy || busyLocked(now)) ? 1 : 0;
  answer[kPayload + 1] = (output_.empty() && !faults_.endlessOutput) ? 0 : 1;
  return kOk;
}

uint8_t BoxCore::fetchOutputLocked(Report& answer) {
  if (faults_.endlessOutput) {
    std::fill(answer.begin() + kPayload, answer.begin() + kPayload + kChunk, 'o');
    answer[3] = uint8_t(kChunk);
    answer[4] = 1;
    return kOk;
  }
  size_t n = std::min(kChunk, output_.size());
  std::copy(output_.begin(), output_.begin() + n, answer.begin() + kPayload);
  output_.erase(output_.begin(), output_.begin() + n);
  answer[3] = uint8_t(n);
  answer[4] = output_.empty() ? 0 : 1;
  if (n) clock().notifyAll(cv_);  // a print may be waiting for room
  return kOk;
}

uint8_t BoxCore::uploadChunkLocked(const Report& request, double now) {
  if (program_ != Program::Firmware) return kWrongProgram;
  if (busyLocked(now)) return kBusy;
  const uint8_t flags = request[3];
  const uint32_t total = le32(&request[4]);
  const uint32_t index = le32(&request[8]);
  if (flags & 1) {
    uploading_ = true;
    uploadLength_ = total;
    uploadNext_ = 0;
    uploadBuffer_.clear();
  }
  // Out of order, changed length, or nothing begun: the upload is abandoned.
  const size_t offset = size_t(index) * kChunk;
  if (!uploading_ || index != uploadNext_ || total != uploadLength_ || total == 0 ||
      total > kMaxScript || offset >= total) {
    uploading_ = false;
    return kBadArgument;
  }
  const size_t n = std::min<size_t>(kChunk, total - offset);
  const bool last = offset + n == total;
  if (bool(flags & 2) != last) {
    uploading_ = false;
    return kBadArgument;
  }
  uploadBuffer_.append(reinterpret_cast<const char*>(&request[kPayload]), n);
  ++uploadNext_;
  if (last) {
    uploading_ = false;
    std::string source;
    source.swap(uploadBuffer_);
    startScriptLocked(std::move(source));
  }
  return kOk;
}

uint8_t BoxCore::writePieceLocked(const Report& request, double now) {
  if (busyLocked(now)) return kBusy;
  const uint32_t index = le32(&request[4]);
  if (index > kLastPiece) return kBadArgument;
  std::memcpy(staging_.data() + index * kChunk, &request[kPayload], kChunk);
  return kOk;
}

uint8_t BoxCore::commitBlockLocked(const Report& request, bool firmwareArea, double now) {
  // Each program writes only the other one's area.
  if (program_ != (firmwareArea ? Program::BootLoader : Program::Firmware)) return kWrongProgram;
  if (busyLocked(now)) return kBusy;
  FlashArea& area = firmwareArea ? firmwareArea_ : bootLoaderArea_;
  area.write(size_t(request[kPayload]) * kBlockSize, staging_.data(), kBlockSize);
  flashBusyUntil_ = now + options_.flashMs;
  return kOk;
}

}  // namespace detail
}  // namespace sim
