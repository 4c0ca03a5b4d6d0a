// What the box does with each command. Every request gets an answer with a
// status byte: 10 when carried out, one of the refusal codes of sim.h else.
#include <algorithm>
#include <cstring>

#include "box_core.h"
#include "clock.h"
#include "kestrin/protocol.h"
#include "script_runner.h"

namespace sim {
namespace detail {
namespace {

using namespace kestrin_protocol;

constexpr size_t kChunk = kPayloadSize;
// Highest staging index a write may name; pieces are numbered from 0.
constexpr uint32_t kLastPiece = kStagingPieces - 1;
constexpr uint32_t kMaxScript = 1024 * 1024;

}  // namespace

// Runs with the box's lock held. `now` decides whether the box is busy, while `answerAt` is when a
// restarting box drops off the bus, so the host can still read the answer to the command that
// restarted it.
void BoxCore::handleLocked(const Report& request, Report& answer, double now, double answerAt) {
  answer[kReportIdAt] = kReportId;
  answer[kSequenceAt] = request[kSequenceAt];  // echoed; the host does not rely on it
  uint8_t status = kOk;
  switch (request[kCommandAt]) {
    case kStatus: status = statusReplyLocked(answer, now); break;
    case kGetVersion:
      answer[kValueAt] =
          (program_ == Program::Firmware ? firmwareArea_ : bootLoaderArea_).reportedVersion();
      break;
    case kGetBootMode: answer[kValueAt] = program_ == Program::BootLoader ? 1 : 0; break;
    // Only stored here: the running program stays until a later kReboot or a replug reads the
    // flag.
    case kSetBootMode: bootMode_ = request[kBootModeAt] != 0; break;
    case kReboot:
      restartLocked(bootMode_ ? Program::BootLoader : Program::Firmware, answerAt);
      break;
    case kBootFirmware:
      // Ignores the stored boot mode. Without a valid firmware image, bootLocked falls back to the
      // bootloader even though the answer says ok.
      if (program_ != Program::BootLoader)
        status = kWrongProgram;
      else
        restartLocked(Program::Firmware, answerAt);
      break;
    case kGetCryptKey:
      if (busyLocked(now) || faults_.forcedBusy)
        status = kBusy;
      else
        std::copy(key_.begin(), key_.end(), answer.begin() + kKeyAt);
      break;
    case kFetchStdOut: status = fetchOutputLocked(answer); break;
    case kRunLua: status = uploadChunkLocked(request, now); break;
    case kTerminateLua:
      uploading_ = false;
      // Only asks the script to stop. The box stays busy until the script's thread reports its end
      // through scriptEnded, so an upload sent straight after this may be refused.
      stopScriptLocked(false);
      break;
    case kWritePiece: status = writePieceLocked(request, now); break;
    case kFlashFirmwareArea: status = commitBlockLocked(request, true, now); break;
    case kFlashBootLoaderArea: status = commitBlockLocked(request, false, now); break;
    default: status = kUnknownCommand;
  }
  answer[kStatusAt] = status;
}

uint8_t BoxCore::statusReplyLocked(Report& answer, double now) {
  bool injected = faults_.busyCount > 0;
  // Each status query uses up one injected busy: a count of 3 makes the next three replies busy.
  // Uploads and flash commands don't see it.
  if (injected) --faults_.busyCount;
  answer[kBootStateAt] = program_ == Program::Firmware ? 1 : 2;
  answer[kBootLoaderVersionAt] = bootLoaderArea_.reportedVersion();
  answer[kFirmwareVersionAt] = firmwareArea_.reportedVersion();
  answer[kBusyAt] = (injected || faults_.forcedBusy || busyLocked(now)) ? 1 : 0;
  answer[kOutputPendingAt] = (output_.empty() && !faults_.endlessOutput) ? 0 : 1;
  return kOk;
}

uint8_t BoxCore::fetchOutputLocked(Report& answer) {
  if (faults_.endlessOutput) {
    std::fill(answer.begin() + kOutputAt, answer.begin() + kOutputAt + kChunk, 'o');
    answer[kOutputCountAt] = uint8_t(kChunk);
    answer[kOutputMoreAt] = 1;
    return kOk;
  }
  size_t n = std::min(kChunk, output_.size());
  std::copy(output_.begin(), output_.begin() + n, answer.begin() + kOutputAt);
  // Bytes leave the queue once copied into the answer, so a lost answer loses them. With a 50-byte
  // payload, 120 queued bytes go out as 50, 50 and 20, the last with the more flag at 0; an empty
  // queue gives count 0 and ok.
  output_.erase(output_.begin(), output_.begin() + n);
  answer[kOutputCountAt] = uint8_t(n);
  answer[kOutputMoreAt] = output_.empty() ? 0 : 1;
  if (n) clock().notifyAll(cv_);  // a print may be waiting for room
  return kOk;
}

uint8_t BoxCore::uploadChunkLocked(const Report& request, double now) {
  if (program_ != Program::Firmware) return kWrongProgram;
  if (busyLocked(now)) return kBusy;
  const uint8_t flags = request[kChunkFlagsAt];
  const uint32_t total = getLe32(&request[kScriptLengthAt]);
  const uint32_t index = getLe32(&request[kChunkIndexAt]);
  // A first chunk drops any half-finished upload. It must still carry index 0 to pass the check
  // below.
  if (flags & kFirstChunk) {
    uploading_ = true;
    uploadLength_ = total;
    uploadNext_ = 0;
    uploadBuffer_.clear();
  }
  // Out of order, changed length, or nothing begun: the upload is abandoned.
  const size_t offset = size_t(index) * kChunk;
  // The offset test also keeps `total - offset` from wrapping below zero. For 120 bytes in chunks
  // of 50, index 2 starts at 100 and is accepted; index 3 would start at 150 and is refused.
  if (!uploading_ || index != uploadNext_ || total != uploadLength_ || total == 0 ||
      total > kMaxScript || offset >= total) {
    uploading_ = false;
    return kBadArgument;
  }
  const size_t n = std::min<size_t>(kChunk, total - offset);
  const bool last = offset + n == total;
  // The flag must agree with the length: of those 120 bytes, only index 2 (100 + 20) may carry it.
  if (bool(flags & kLastChunk) != last) {
    uploading_ = false;
    return kBadArgument;
  }
  uploadBuffer_.append(reinterpret_cast<const char*>(&request[kChunkAt]), n);
  ++uploadNext_;
  if (last) {
    uploading_ = false;
    std::string source;
    source.swap(uploadBuffer_);
    // An earlier run that has ended may still be held; it is set aside to be joined outside the
    // lock. The box is busy from here on.
    startScriptLocked(std::move(source));
  }
  return kOk;
}

uint8_t BoxCore::writePieceLocked(const Report& request, double now) {
  if (busyLocked(now)) return kBusy;
  const uint32_t index = getLe32(&request[kPieceIndexAt]);
  // Must precede the copy, which trusts the index. Pieces may come in any order, and a repeat
  // overwrites.
  if (index > kLastPiece) return kBadArgument;
  std::memcpy(staging_.data() + index * kPieceSize, &request[kPieceAt], kPieceSize);
  return kOk;
}

uint8_t BoxCore::commitBlockLocked(const Report& request, bool firmwareArea, double now) {
  // Each program writes only the other one's area.
  if (program_ != (firmwareArea ? Program::BootLoader : Program::Firmware)) return kWrongProgram;
  if (busyLocked(now)) return kBusy;
  FlashArea& area = firmwareArea ? firmwareArea_ : bootLoaderArea_;
  // Staging is not cleared afterwards, so pieces not rewritten go into the next block too.
  area.write(size_t(request[kBlockNumberAt]) * kBlockSize, staging_.data(), kBlockSize);
  // The bytes are already in place; only the time is simulated. Until it passes, uploads, pieces
  // and commits get kBusy, while status and output fetches still work.
  flashBusyUntil_ = now + options_.flashMs;
  return kOk;
}

}  // namespace detail
}  // namespace sim
