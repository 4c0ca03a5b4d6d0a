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

using namespace kestrin_codes::update_step;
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
// exactly its plaintext length: kOk with the length in `length`, or
// kNotDecrypted.
int openImage(kestrin& box, const std::string& envelope, kestrin_detail::WipedBuffer& plain,
              unsigned int* length) {
  *length = static_cast<unsigned int>(plain.size());
  if (!box.aesDecrypt(envelope, plain.data(), length)) {
    return kNotDecrypted;
  }
  return kOk;
}

// The plaintext length of an image checkUpdateImage has passed.
std::size_t plainLengthOf(const std::string& envelope) {
  uint64_t length = 0;
  kestrin::envelopePlainLength(envelope, &length);
  return static_cast<std::size_t>(length);
}

}  // namespace

int kestrin::checkUpdateImage(const std::string& envelope, unsigned int expectedSize, int target) {
  // Counted from the text alone: nothing is decoded or allocated for an
  // image that could not be written anyway.
  uint64_t length = 0;
  if (!envelopePlainLength(envelope, &length)) return kNotDecrypted;
  if (!lengthAllowed(length, expectedSize)) return kBadLength;
  // The firmware area gets the announced size, the bootloader area the
  // whole plaintext.
  const uint64_t written = target == kFirmware ? expectedSize : length;
  if (!imageFitsFlash(written)) return kBadLength;
  return kOk;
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
  bool switched = switchToFirmware();
  bool modeSet = setBootMode(false);
  return switched && modeSet;
}

int kestrin::updateFirmware(const std::string& envelope, unsigned int expectedSize) {
  // Without a size there is nothing to write: flashing zero bytes would put
  // a block of zeros over the start of the firmware.
  if (expectedSize == 0) return kBadLength;
  if (!isConnected()) {
    reportProgress(Phase::kReconnecting);
    if (!hardReconnect()) return kNotConnected;
  }

  // Every size is checked before the first request that changes the box.
  const int checked = checkUpdateImage(envelope, expectedSize, kFirmware);
  if (checked != kOk) return checked;
  {
    // The plaintext lives only until it is in the flash.
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const int opened = openImage(*this, envelope, plain, &length);
    if (opened != kOk) return opened;

    setBootMode(true);
    if (!switchOperationMode(false)) return kFailed;
    // Only the announced size goes into the flash; surplus bytes are dropped.
    if (!flashData(plain.data(), expectedSize, kFirmware)) {
      return kFailed;
    }
  }
  // The image is written, but a box that did not come back to its firmware
  // (gone, or in its bootloader) has not been updated.
  if (!switchOperationMode(true)) return kFailed;
  return kOk;
}

int kestrin::updateBootLoader(const std::string& envelope, unsigned int expectedSize,
                              bool switchToFirmwareAfter) {
  if (!isConnected()) return kNotConnected;

  const int checked = checkUpdateImage(envelope, expectedSize, kBootLoader);
  if (checked != kOk) return checked;
  {
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const int opened = openImage(*this, envelope, plain, &length);
    if (opened != kOk) return opened;

    if (!switchOperationMode(true)) return kFailed;
    if (!setBootMode(true)) return kFailed;
    // The whole plaintext goes into the bootloader area, surplus included.
    if (!flashData(plain.data(), length, kBootLoader)) {
      return kFailed;
    }
  }
  reportProgress(Phase::kRestarting);
  reboot();
  systemSleep(kRebootSettleMs);
  reportProgress(Phase::kReconnecting);
  if (!hardReconnect()) return kFailed;
  if (!switchToFirmwareAfter) return kOk;
  if (!switchOperationMode(true)) return kFailed;
  return kOk;
}
