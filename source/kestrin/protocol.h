// The wire format of a Kestrin box, shared by the device class and the
// virtual box (sim/src): a 64-byte output report answered by one 64-byte
// input report. docs/protocol.md has one table per command.
//
// Offsets count from byte 0 of the report as written or read. Every field
// not named for a command is zero in a request and not read in an answer.
#ifndef KESTRIN_DEVICE_PROTOCOL_H
#define KESTRIN_DEVICE_PROTOCOL_H

#include <cstdint>
#include <cstring>

namespace kestrin_protocol {

// ---- both directions ----
constexpr int kReportSize = 64;
constexpr int kReportIdAt = 0;  // always kReportId
constexpr unsigned char kReportId = 1;
constexpr int kPayloadOffset = 14;  // the payload area, to the end of the report
constexpr int kPayloadSize = 50;
static_assert(kPayloadOffset + kPayloadSize == kReportSize, "the payload ends the report");

// ---- request header ----
constexpr int kCommandAt = 1;
constexpr int kSequenceAt = 2;  // written by the transport just before the write

// ---- answer header ----
constexpr int kStatusAt = 1;
constexpr unsigned char kStatusOk = 10;  // carried out; anything else is a refusal

// The commands, from commands.def.
enum Command : unsigned char {
#define KESTRIN_COMMAND(constant, number, meaning) constant = (number),
#include "kestrin/commands.def"
#undef KESTRIN_COMMAND
};

// ---- one-byte arguments and answers ----
constexpr int kBootModeAt = kPayloadOffset;  // 30: 1 = bootloader, 0 = firmware
constexpr int kValueAt = kPayloadOffset;     // 24: version; 28: nonzero in the bootloader

// ---- 27, the status reply ----
constexpr int kBootStateAt = 5;  // 1 firmware, 2 (or more) bootloader, 0 no state
constexpr int kBootLoaderVersionAt = 6;
constexpr int kFirmwareVersionAt = 8;
constexpr int kBusyAt = kPayloadOffset;  // nonzero while a script runs or flash is written
constexpr int kOutputPendingAt = kPayloadOffset + 1;

// ---- 35, the key ----
constexpr int kKeyAt = kPayloadOffset;
constexpr int kKeySize = 16;

// ---- 37, output ----
constexpr int kOutputCountAt = 3;  // bytes of output in this answer, at most kPayloadSize
constexpr int kOutputMoreAt = 4;   // nonzero while the box holds more
constexpr int kOutputAt = kPayloadOffset;

// ---- 38, one chunk of a script ----
constexpr int kChunkFlagsAt = 3;
constexpr unsigned char kFirstChunk = 1;
constexpr unsigned char kLastChunk = 2;
constexpr int kScriptLengthAt = 4;  // the whole script's length, in every chunk (LE 32)
constexpr int kChunkIndexAt = 8;    // from 0 (LE 32)
constexpr int kChunkAt = kPayloadOffset;
constexpr int kChunkSize = kPayloadSize;

// ---- 26, one piece of a flash block; 19 and 36, its commit ----
constexpr int kPieceIndexAt = 4;  // LE 32
constexpr int kPieceAt = kPayloadOffset;
constexpr int kPieceSize = kPayloadSize;
constexpr int kBlockSize = 2048;
constexpr int kPiecesPerBlock = 41;  // the last one completed with filler
// The box's staging buffer: 44 pieces; a block takes the first kBlockSize bytes.
constexpr int kStagingPieces = 44;
constexpr int kStagingSize = kStagingPieces * kPieceSize;
static_assert(kPiecesPerBlock * kPieceSize >= kBlockSize, "the pieces cover a block");
constexpr int kBlockNumberAt = kPayloadOffset;  // 19, 36: one byte
constexpr int kMaxBlocks = 256;                 // what one byte numbers

// A fresh request: report ID, the command byte, every other byte zero.
inline void newRequest(unsigned char (&out)[kReportSize], Command command) {
  std::memset(out, 0, sizeof out);
  out[kReportIdAt] = kReportId;
  out[kCommandAt] = command;
}

// The protocol's 32-bit fields are little-endian.
inline void putLe32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint32_t getLe32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace kestrin_protocol

#endif  // KESTRIN_DEVICE_PROTOCOL_H
