// Block transfer into the box's flash areas.
//
// An image is cut into 2048-byte blocks; each block travels as 41 pieces of
// 50 bytes (command 26) and is then committed by block number, into the
// firmware area (19) or the bootloader area (36). The box is busy while it
// writes a block, and the host polls until it is idle again.
#include "kestrin/flash.h"

#include <chrono>
#include <cstring>

#include "kestrin/clock.h"
#include "kestrin/protocol.h"
#include "kestrin/status.h"
#include "kestrin/wiped_buffer.h"

namespace kestrin_device {
namespace flash {
namespace {

using namespace kestrin_protocol;

// The highest piece index sent; the box's staging buffer holds more.
constexpr unsigned int kHighestPieceIndex = kPiecesPerBlock;
// Pieces are cut from kStagingSize bytes: the block, then this filler.
constexpr unsigned char kStagingFiller = 0x42;
// A real block write takes tens of milliseconds. Five seconds is two orders
// of magnitude above that, so only a box that is stuck (or lies about being
// busy) reaches it, and an update then fails instead of spinning forever
// while close() waits for the device to be let go.
constexpr auto kBlockBusyLimit = std::chrono::milliseconds(5000);

}  // namespace

Result writePiece(Transport& transport, unsigned int index, const unsigned char* data, int length) {
  if (length != kPieceSize || index > kHighestPieceIndex) return Result::badLength;
  unsigned char out[kReportSize];
  unsigned char in[kReportSize] = {0};
  newRequest(out, kWritePiece);
  putLe32(out + kPieceIndexAt, index);
  std::memcpy(out + kPieceAt, data, kPieceSize);
  return transport.exchange(out, in);
}

Result writeBlock(Transport& transport, const unsigned char* block, int length) {
  if (length != kBlockSize) return Result::badLength;
  // Pieces are cut from a staging area longer than the block, so the last
  // piece is completed with filler bytes.
  unsigned char staging[kStagingSize];
  std::memset(staging, kStagingFiller, sizeof staging);
  std::memcpy(staging, block, kBlockSize);
  Result result = Result::ok;
  for (int piece = 0; piece < kPiecesPerBlock && result == Result::ok; ++piece) {
    result = writePiece(transport, static_cast<unsigned int>(piece),
                        staging + static_cast<std::ptrdiff_t>(piece) * kPieceSize, kPieceSize);
  }
  zeromem(staging, sizeof staging);
  return result;
}

Result commitBlock(Transport& transport, int block, int target) {
  unsigned char out[kReportSize];
  unsigned char in[kReportSize] = {0};
  newRequest(out, target != kestrin_codes::flash_target::kFirmware ? kFlashBootLoaderArea
                                                                   : kFlashFirmwareArea);
  out[kBlockNumberAt] = static_cast<unsigned char>(block & 0xFF);
  return transport.exchange(out, in);
}

bool imageFits(uint64_t length) {
  // The last block is always completed with zeros, so an exact multiple of
  // the block size is followed by one block of zeros. Block numbers past 255
  // would wrap onto blocks already written.
  return length / kBlockSize + 1 <= static_cast<uint64_t>(kMaxBlocks);
}

Result writeImage(Transport& transport, const Progress& progress, const unsigned char* image,
                  unsigned int length, int target) {
  if (!imageFits(length)) return Result::badLength;
  const uint64_t blocks = static_cast<uint64_t>(length) / kBlockSize + 1;

  kestrin_detail::WipedBuffer buffer(static_cast<std::size_t>(length) + kBlockSize);
  if (length > 0) std::memcpy(buffer.data(), image, length);

  for (uint64_t i = 0; i < blocks; ++i) {
    const Result sent = writeBlock(transport, buffer.data() + i * kBlockSize, kBlockSize);
    if (sent != Result::ok) return sent;
    const Result committed = commitBlock(transport, static_cast<int>(i), target);
    if (committed != Result::ok) return committed;

    progress.report(UpdateProgress::Phase::kWriting, static_cast<unsigned int>(i + 1),
                    static_cast<unsigned int>(blocks));

    // A box that stops answering reads as idle here; the next block's first
    // piece then fails. A poll that met another thread's exchange learned
    // nothing, so it counts as busy: the box may still be writing.
    const auto start = kestrin_clock::now();
    for (;;) {
      bool busy = false;
      const Result polled = status::isBusy(transport, busy);
      if (polled != Result::collided && !busy) break;
      if (kestrin_clock::now() - start > kBlockBusyLimit) return Result::failed;
    }
  }
  return Result::ok;
}

}  // namespace flash
}  // namespace kestrin_device
