// Status and mode commands, and the status cache they answer from.
#include "kestrin/kestrin.h"

#include <cstring>

namespace {
using namespace kestrin_protocol;
using Result = kestrin::Result;
namespace version = kestrin_codes::version;

// One request of the commands below: everything zero except id and code,
// and the one-byte argument where the command takes one (30's boot mode).
Result simpleCommand(kestrin* box, Command code, unsigned char argument, unsigned char* in) {
  unsigned char out[kReportSize];
  newRequest(out, code);
  out[kBootModeAt] = argument;
  return box->lowLevelCommunication(out, in);
}
}  // namespace

kestrin::StatusCache kestrin::statusCache() const { return state.statusCache(); }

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
  state.markStatusStale();
}

void kestrin::bootFirmware() {
  unsigned char in[kReportSize];
  simpleCommand(this, kBootFirmware, 0, in);
  state.markStatusStale();
}

int kestrin::getType() const { return state.boxType(); }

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
