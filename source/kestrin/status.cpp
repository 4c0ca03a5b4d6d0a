// Status and mode commands, and the status cache they answer from.
#include "kestrin/status.h"

#include "kestrin/protocol.h"

namespace kestrin_device {
namespace status {
namespace {
using namespace kestrin_protocol;
namespace version = kestrin_codes::version;

// One request of the commands below: everything zero except id and code,
// and the one-byte argument where the command takes one (30's boot mode).
Result simpleCommand(Transport& transport, Command code, unsigned char argument,
                     unsigned char* in) {
  unsigned char out[kReportSize];
  newRequest(out, code);
  out[kBootModeAt] = argument;
  return transport.exchange(out, in);
}
}  // namespace

Result isBusy(Transport& transport, bool& busy) {
  unsigned char in[kReportSize];
  const Result result = simpleCommand(transport, kStatus, 0, in);
  busy = result == Result::ok && in[kBusyAt] != 0;
  return result;
}

Result queryBusy(Transport& transport, bool& busy, int unansweredRetries) {
  const uint32_t generation = transport.generation();
  Result result = Result::noAnswer;
  for (int attempt = 0;; ++attempt) {
    result = isBusy(transport, busy);
    if (result == Result::ok || result == Result::collided) return result;
    // Only a box that stayed silent counts against the connection.
    if (attempt >= unansweredRetries) break;
  }
  transport.recordVerdict(generation, false);
  return result;
}

int bootMode(Transport& transport) {
  return query(transport, kGetBootMode, kestrin_codes::boot_mode::kNoAnswer);
}

int query(Transport& transport, Command command, int noAnswer) {
  unsigned char in[kReportSize];
  if (simpleCommand(transport, command, 0, in) != Result::ok) return noAnswer;
  return in[kValueAt];
}

Result setBootMode(Transport& transport, bool bootLoader) {
  unsigned char in[kReportSize];
  return simpleCommand(transport, kSetBootMode, bootLoader ? 1 : 0, in);
}

// The box may already be restarting when its answer is due, so the result
// of these two says nothing; the box may have restarted either way, so the
// cache no longer tells which program runs or what it reports.
void reboot(Transport& transport, BoxState& state) {
  unsigned char in[kReportSize];
  simpleCommand(transport, kReboot, 0, in);
  state.markStatusStale();
}

void bootFirmware(Transport& transport, BoxState& state) {
  unsigned char in[kReportSize];
  simpleCommand(transport, kBootFirmware, 0, in);
  state.markStatusStale();
}

bool inBootLoader(Transport& transport, const BoxState& state) {
  const StatusCache cache = state.statusCache();
  if (cache.known && !cache.stale) return cache.bootState != 0;
  unsigned char in[kReportSize];
  // Unknown counts as the firmware: the version lookups then say -3 for the
  // bootloader and -2 for the firmware, which tells the caller the most.
  return simpleCommand(transport, kGetBootMode, 0, in) == Result::ok && in[kValueAt] != 0;
}

int bootLoaderVersion(Transport& transport, const BoxState& state) {
  const StatusCache cache = state.statusCache();
  if (cache.known && !cache.stale) return cache.bootLoaderVersion;
  if (!inBootLoader(transport, state)) return version::kOtherMode;
  unsigned char in[kReportSize];
  if (simpleCommand(transport, kGetVersion, 0, in) != Result::ok) return version::kNoAnswer;
  return in[kValueAt];
}

int firmwareVersion(Transport& transport, const BoxState& state) {
  const StatusCache cache = state.statusCache();
  if (cache.known && !cache.stale) return cache.firmwareVersion;
  if (inBootLoader(transport, state)) return version::kOtherMode;
  unsigned char in[kReportSize];
  if (simpleCommand(transport, kGetVersion, 0, in) != Result::ok) return version::kNoAnswer;
  return in[kValueAt];
}

std::string infos(const BoxState& state) {
  const StatusCache cache = state.statusCache();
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

}  // namespace status
}  // namespace kestrin_device
