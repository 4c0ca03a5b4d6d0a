// Mode switching and the two update sequences.
//
// The firmware area can only be written while the bootloader runs (19), the
// bootloader area only while the firmware runs (36). The boot mode picks the
// program that starts after a reboot; a running bootloader can also be told
// to start the firmware directly. Every restart drops the USB connection, so
// each one is followed by a hard reconnect.
#include "kestrin/update.h"

#include "kestrin/call_deadline.h"
#include "kestrin/envelope.h"
#include "kestrin/flash.h"
#include "kestrin/status.h"
#include "kestrin/wiped_buffer.h"

namespace kestrin_device {
namespace {

using kestrin_codes::flash_target::kBootLoader;
using kestrin_codes::flash_target::kFirmware;

// Extra bytes a decrypted image may carry beyond its announced size.
constexpr unsigned int kSurplusAllowed = 16;
// Lets the box begin its restart before we look for it again.
constexpr unsigned int kRebootSettleMs = 500;

using Phase = UpdateProgress::Phase;

bool lengthAllowed(uint64_t length, unsigned int expectedSize) {
  if (expectedSize == 0) return true;
  return length >= expectedSize && length - expectedSize <= kSurplusAllowed;
}

// Opens an update image that checkUpdateImage has passed, into a buffer of
// exactly its plaintext length: ok with the length in `length`, or
// badEnvelope.
Result openImage(const Transport& transport, const BoxState& state, const std::string& envelope,
                 kestrin_detail::WipedBuffer& plain, unsigned int* length) {
  *length = static_cast<unsigned int>(plain.size());
  if (!envelope::open(transport, state, envelope, plain.data(), length)) return Result::badEnvelope;
  return Result::ok;
}

// The plaintext length of an image checkUpdateImage has passed.
std::size_t plainLengthOf(const std::string& envelope) {
  uint64_t length = 0;
  envelope::plainLength(envelope, &length);
  return static_cast<std::size_t>(length);
}

}  // namespace

Result Update::checkImage(const std::string& envelope, unsigned int expectedSize, int target) {
  // Counted from the text alone: nothing is decoded or allocated for an
  // image that could not be written anyway.
  uint64_t length = 0;
  if (!envelope::plainLength(envelope, &length)) return Result::badEnvelope;
  if (!lengthAllowed(length, expectedSize)) return Result::badLength;
  // The firmware area gets the announced size, the bootloader area the
  // whole plaintext.
  const uint64_t written = target == kFirmware ? expectedSize : length;
  if (!flash::imageFits(written)) return Result::badLength;
  return Result::ok;
}

bool Update::toBootloader() {
  if (!connection.answers()) return false;
  if (status::inBootLoader(transport, state)) return true;
  progress.report(Phase::kSwitching);
  status::setBootMode(transport, true);
  status::reboot(transport, state);
  progress.report(Phase::kReconnecting);
  if (!connection.reconnect()) return false;
  return status::inBootLoader(transport, state);
}

bool Update::toFirmware() {
  if (!connection.answers()) return false;
  if (!status::inBootLoader(transport, state)) return true;
  progress.report(Phase::kRestarting);
  status::bootFirmware(transport, state);
  progress.report(Phase::kReconnecting);
  if (!connection.reconnect()) return false;
  status::setBootMode(transport, true);
  // A firmware it cannot start leaves the box in its bootloader. Told by the
  // status replies of the reconnection, or, without one that carried the
  // state, asked; no answer is no firmware.
  const StatusCache cache = state.statusCache();
  if (cache.known && !cache.stale) return cache.bootState == 0;
  return status::bootMode(transport) == 0;
}

bool Update::switchMode(bool firmwareNext) {
  if (!connection.answers()) return false;
  if (!firmwareNext) return toBootloader();
  // The boot mode goes back to the firmware whether or not the switch worked.
  const bool switched = toFirmware();
  const bool modeSet = status::setBootMode(transport, false) == Result::ok;
  return switched && modeSet;
}

Result Update::firmware(const std::string& envelope, unsigned int expectedSize) {
  // Without a size there is nothing to write: flashing zero bytes would put
  // a block of zeros over the start of the firmware.
  if (expectedSize == 0) return Result::badLength;
  if (!connection.answers()) {
    progress.report(Phase::kReconnecting);
    if (!connection.reconnect()) return Result::notConnected;
  }

  // Every size is checked before the first request that changes the box.
  const Result checked = checkImage(envelope, expectedSize, kFirmware);
  if (checked != Result::ok) return checked;
  {
    // The plaintext lives only until it is in the flash.
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const Result opened = openImage(transport, state, envelope, plain, &length);
    if (opened != Result::ok) return opened;

    status::setBootMode(transport, true);
    if (!switchMode(false)) return Result::failed;
    // Only the announced size goes into the flash; surplus bytes are dropped.
    if (flash::writeImage(transport, progress, plain.data(), expectedSize, kFirmware) != Result::ok)
      return Result::failed;
  }
  // The image is written, but a box that did not come back to its firmware
  // (gone, or in its bootloader) has not been updated.
  if (!switchMode(true)) return Result::failed;
  return Result::ok;
}

Result Update::bootLoader(const std::string& envelope, unsigned int expectedSize,
                          bool switchToFirmwareAfter) {
  if (!connection.answers()) return Result::notConnected;

  const Result checked = checkImage(envelope, expectedSize, kBootLoader);
  if (checked != Result::ok) return checked;
  {
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const Result opened = openImage(transport, state, envelope, plain, &length);
    if (opened != Result::ok) return opened;

    if (!switchMode(true)) return Result::failed;
    if (status::setBootMode(transport, true) != Result::ok) return Result::failed;
    // The whole plaintext goes into the bootloader area, surplus included.
    if (flash::writeImage(transport, progress, plain.data(), length, kBootLoader) != Result::ok)
      return Result::failed;
  }
  progress.report(Phase::kRestarting);
  status::reboot(transport, state);
  systemSleep(kRebootSettleMs);
  progress.report(Phase::kReconnecting);
  if (!connection.reconnect()) return Result::failed;
  if (!switchToFirmwareAfter) return Result::ok;
  if (!switchMode(true)) return Result::failed;
  return Result::ok;
}

}  // namespace kestrin_device
