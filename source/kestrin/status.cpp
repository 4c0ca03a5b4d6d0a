// Status and mode commands, and the status cache they answer from.
#include "kestrin/kestrin.h"

#include <cstring>

namespace {
using namespace kestrin_protocol;
using Result = kestrin::Result;
namespace version = kestrin_codes::version;

// The cache is one 64-bit word so that a reader on another thread always gets
// the three values of one status reply: each value (-1..255) is kept plus one
// in its own 16 bits, the known bit above them.
constexpr uint64_t kKnownBit = uint64_t{1} << 48;
constexpr uint64_t kStaleBit = uint64_t{1} << 49;

uint64_t packField(int32_t value, int shift) {
  return (static_cast<uint64_t>(value + 1) & 0xFFFF) << shift;
}

int32_t unpackField(uint64_t word, int shift) {
  return static_cast<int32_t>((word >> shift) & 0xFFFF) - 1;
}

// One request of the commands below: everything zero except id and code,
// and the one-byte argument where the command takes one (30's boot mode).
Result simpleCommand(kestrin* box, Command code, unsigned char argument, unsigned char* in) {
  unsigned char out[kReportSize];
  newRequest(out, code);
  out[kBootModeAt] = argument;
  return box->lowLevelCommunication(out, in);
}
}  // namespace

void kestrin::storeStatus(const StatusCache& status) {
  uint64_t word = packField(status.bootState, 0) | packField(status.bootLoaderVersion, 16) |
                  packField(status.firmwareVersion, 32);
  if (status.known) word |= kKnownBit;
  if (status.stale) word |= kStaleBit;
  statusWord.store(word);
}

void kestrin::markStatusStale() { statusWord.fetch_or(kStaleBit); }

kestrin::StatusCache kestrin::statusCache() const {
  const uint64_t word = statusWord.load();
  return StatusCache{(word & kKnownBit) != 0, unpackField(word, 0), unpackField(word, 16),
                     unpackField(word, 32), (word & kStaleBit) != 0};
}

Result kestrin::isBusy(bool& busy) {
  unsigned char in[kReportSize];
  const Result result = simpleCommand(this, kStatus, 0, in);
  busy = result == Result::ok && in[kBusyAt] != 0;
  return result;
}

Result kestrin::queryBusy(bool& busy, int unansweredRetries) {
  const uint32_t generation = transport.generation();
  Result result = Result::noAnswer;
  for (int attempt = 0;; ++attempt) {
    result = isBusy(busy);
    if (result == Result::ok || result == Result::collided) return result;
    // Only a box that stayed silent counts against the connection.
    if (attempt >= unansweredRetries) break;
  }
  recordConnectionVerdict(generation, false);
  return result;
}

int kestrin::getBootMode() {
  unsigned char in[kReportSize];
  if (simpleCommand(this, kGetBootMode, 0, in) != Result::ok) {
    return kestrin_codes::boot_mode::kNoAnswer;
  }
  return in[kValueAt];
}

Result kestrin::setBootMode(bool bootLoader) {
  unsigned char in[kReportSize];
  return simpleCommand(this, kSetBootMode, bootLoader ? 1 : 0, in);
}

// The box may already be restarting when its answer is due, so the result
// of these two says nothing; the box may have restarted either way, so the
// cache no longer tells which program runs or what it reports.
void kestrin::reboot() {
  unsigned char in[kReportSize];
  simpleCommand(this, kReboot, 0, in);
  markStatusStale();
}

void kestrin::bootFirmware() {
  unsigned char in[kReportSize];
  simpleCommand(this, kBootFirmware, 0, in);
  markStatusStale();
}

int kestrin::getType() const { return boxType; }

bool kestrin::isInBootLoader() {
  const StatusCache cache = statusCache();
  if (cache.known && !cache.stale) return cache.bootState != 0;
  unsigned char in[kReportSize];
  // Unknown counts as the firmware: the version lookups then say -3 for the
  // bootloader and -2 for the firmware, which tells the caller the most.
  return simpleCommand(this, kGetBootMode, 0, in) == Result::ok && in[kValueAt] != 0;
}

int kestrin::getBootLoaderVersion() {
  const StatusCache cache = statusCache();
  if (cache.known && !cache.stale) return cache.bootLoaderVersion;
  if (!isInBootLoader()) return version::kOtherMode;
  unsigned char in[kReportSize];
  if (simpleCommand(this, kGetVersion, 0, in) != Result::ok) return version::kNoAnswer;
  return in[kValueAt];
}

int kestrin::getFirmwareVersion() {
  const StatusCache cache = statusCache();
  if (cache.known && !cache.stale) return cache.firmwareVersion;
  if (isInBootLoader()) return version::kOtherMode;
  unsigned char in[kReportSize];
  if (simpleCommand(this, kGetVersion, 0, in) != Result::ok) return version::kNoAnswer;
  return in[kValueAt];
}

std::string kestrin::getInfos() const {
  const StatusCache cache = statusCache();
  std::string text = "{\n";
  if (cache.known) {
    text += "\t\"fw\" : " + std::to_string(cache.firmwareVersion) + ",\n";
    text += "\t\"bl\" : " + std::to_string(cache.bootLoaderVersion) + ",\n";
    text += "\t\"ibl\" : " + std::to_string(cache.bootState) + "\n";
  } else {
    text += "\t\"nd\": 1\n";
  }
  text += "}";
  return text;
}
