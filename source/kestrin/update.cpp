// Mode switching and the two update sequences.
//
// The firmware area can only be written while the bootloader runs (19), the
// bootloader area only while the firmware runs (36). The boot mode picks the
// program that starts after a reboot; a running bootloader can also be told
// to start the firmware directly. Every restart drops the USB connection, so
// each one is followed by a hard reconnect.
#include "kestrin/kestrin.h"

#include "kestrin/wiped_buffer.h"

namespace {

using Result = kestrin::Result;
using kestrin_codes::flash_target::kBootLoader;
using kestrin_codes::flash_target::kFirmware;

// Extra bytes a decrypted image may carry beyond its announced size.
constexpr unsigned int kSurplusAllowed = 16;
// Lets the box begin its restart before we look for it again.
constexpr unsigned int kRebootSettleMs = 500;

using Phase = kestrin::UpdateProgress::Phase;

bool lengthAllowed(uint64_t length, unsigned int expectedSize) {
  if (expectedSize == 0) return true;
  return length >= expectedSize && length - expectedSize <= kSurplusAllowed;
}

// Opens an update image that checkUpdateImage has passed, into a buffer of
// exactly its plaintext length: ok with the length in `length`, or
// badEnvelope.
Result openImage(kestrin& box, const std::string& envelope, kestrin_detail::WipedBuffer& plain,
                 unsigned int* length) {
  *length = static_cast<unsigned int>(plain.size());
  if (!box.aesDecrypt(envelope, plain.data(), length)) return Result::badEnvelope;
  return Result::ok;
}

// The plaintext length of an image checkUpdateImage has passed.
std::size_t plainLengthOf(const std::string& envelope) {
  uint64_t length = 0;
  kestrin::envelopePlainLength(envelope, &length);
  return static_cast<std::size_t>(length);
}

}  // namespace

Result kestrin::checkUpdateImage(const std::string& envelope, unsigned int expectedSize,
                                 int target) {
  // Counted from the text alone: nothing is decoded or allocated for an
  // image that could not be written anyway.
  uint64_t length = 0;
  if (!envelopePlainLength(envelope, &length)) return Result::badEnvelope;
  if (!lengthAllowed(length, expectedSize)) return Result::badLength;
  // The firmware area gets the announced size, the bootloader area the
  // whole plaintext.
  const uint64_t written = target == kFirmware ? expectedSize : length;
  if (!imageFitsFlash(written)) return Result::badLength;
  return Result::ok;
}

bool kestrin::switchToBootloader() {
  if (!isConnected()) return false;
  if (isInBootLoader()) return true;
  reportProgress(Phase::kSwitching);
  setBootMode(true);
  reboot();
  reportProgress(Phase::kReconnecting);
  if (!hardReconnect()) return false;
  return isInBootLoader();
}

bool kestrin::switchToFirmware() {
  if (!isConnected()) return false;
  if (!isInBootLoader()) return true;
  reportProgress(Phase::kRestarting);
  bootFirmware();
  reportProgress(Phase::kReconnecting);
  if (!hardReconnect()) return false;
  setBootMode(true);
  // A firmware it cannot start leaves the box in its bootloader. Told by the
  // status replies of the reconnection, or, without one that carried the
  // state, asked; no answer is no firmware.
  const StatusCache cache = statusCache();
  if (cache.known && !cache.stale) return cache.bootState == 0;
  return getBootMode() == 0;
}

bool kestrin::switchOperationMode(bool toFirmware) {
  if (!isConnected()) return false;
  if (!toFirmware) return switchToBootloader();
  // The boot mode goes back to the firmware whether or not the switch worked.
  const bool switched = switchToFirmware();
  const bool modeSet = setBootMode(false) == Result::ok;
  return switched && modeSet;
}

Result kestrin::updateFirmware(const std::string& envelope, unsigned int expectedSize) {
  // Without a size there is nothing to write: flashing zero bytes would put
  // a block of zeros over the start of the firmware.
  if (expectedSize == 0) return Result::badLength;
  if (!isConnected()) {
    reportProgress(Phase::kReconnecting);
    if (!hardReconnect()) return Result::notConnected;
  }

  // Every size is checked before the first request that changes the box.
  const Result checked = checkUpdateImage(envelope, expectedSize, kFirmware);
  if (checked != Result::ok) return checked;
  {
    // The plaintext lives only until it is in the flash.
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const Result opened = openImage(*this, envelope, plain, &length);
    if (opened != Result::ok) return opened;

    setBootMode(true);
    if (!switchOperationMode(false)) return Result::failed;
    // Only the announced size goes into the flash; surplus bytes are dropped.
    if (flashData(plain.data(), expectedSize, kFirmware) != Result::ok) return Result::failed;
  }
  // The image is written, but a box that did not come back to its firmware
  // (gone, or in its bootloader) has not been updated.
  if (!switchOperationMode(true)) return Result::failed;
  return Result::ok;
}

Result kestrin::updateBootLoader(const std::string& envelope, unsigned int expectedSize,
                                 bool switchToFirmwareAfter) {
  if (!isConnected()) return Result::notConnected;

  const Result checked = checkUpdateImage(envelope, expectedSize, kBootLoader);
  if (checked != Result::ok) return checked;
  {
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const Result opened = openImage(*this, envelope, plain, &length);
    if (opened != Result::ok) return opened;

    if (!switchOperationMode(true)) return Result::failed;
    if (setBootMode(true) != Result::ok) return Result::failed;
    // The whole plaintext goes into the bootloader area, surplus included.
    if (flashData(plain.data(), length, kBootLoader) != Result::ok) return Result::failed;
  }
  reportProgress(Phase::kRestarting);
  reboot();
  systemSleep(kRebootSettleMs);
  reportProgress(Phase::kReconnecting);
  if (!hardReconnect()) return Result::failed;
  if (!switchToFirmwareAfter) return Result::ok;
  if (!switchOperationMode(true)) return Result::failed;
  return Result::ok;
}
