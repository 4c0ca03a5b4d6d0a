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

// Result codes of updateFirmware / updateBootLoader.
constexpr int kUpdateOk = 0;
constexpr int kUpdateNotDecrypted = 1;
constexpr int kUpdateFailed = 2;
constexpr int kUpdateNotConnected = 4;
constexpr int kUpdateBadLength = 8;

constexpr int kFirmwareTarget = 0;
constexpr int kBootLoaderTarget = 1;
// Extra bytes a decrypted image may carry beyond its announced size.
constexpr unsigned int kSurplusAllowed = 16;
// Lets the box begin its restart before we look for it again.
constexpr unsigned int kRebootSettleMs = 500;

bool lengthAllowed(uint64_t length, unsigned int expectedSize) {
  if (expectedSize == 0) return true;
  return length >= expectedSize && length - expectedSize <= kSurplusAllowed;
}

// Opens an update image that checkUpdateImage has passed, into a buffer of
// exactly its plaintext length: kUpdateOk with the length in `length`, or
// kUpdateNotDecrypted.
int openImage(kestrin& box, const std::string& envelope,
              kestrin_detail::WipedBuffer& plain, unsigned int* length) {
  *length = static_cast<unsigned int>(plain.size());
  if (!box.aesDecrypt(envelope, plain.data(), length)) {
    return kUpdateNotDecrypted;
  }
  return kUpdateOk;
}

// The plaintext length of an image checkUpdateImage has passed.
std::size_t plainLengthOf(const std::string& envelope) {
  uint64_t length = 0;
  kestrin::envelopePlainLength(envelope, &length);
  return static_cast<std::size_t>(length);
}

}  // namespace

int kestrin::checkUpdateImage(const std::string& envelope,
                              unsigned int expectedSize, int target) {
  // Counted from the text alone: nothing is decoded or allocated for an
  // image that could not be written anyway.
  uint64_t length = 0;
  if (!envelopePlainLength(envelope, &length)) return kUpdateNotDecrypted;
  if (!lengthAllowed(length, expectedSize)) return kUpdateBadLength;
  // The firmware area gets the announced size, the bootloader area the
  // whole plaintext.
  const uint64_t written = target == kFirmwareTarget ? expectedSize : length;
  if (!imageFitsFlash(written)) return kUpdateBadLength;
  return kUpdateOk;
}

bool kestrin::switchToBootloader() {
  if (!isConnected()) return false;
  if (isInBootLoader()) return true;
  setBootMode(true);
  reboot();
  if (!hardReconnect()) return false;
  return isInBootLoader();
}

bool kestrin::switchToFirmware() {
  if (!isConnected()) return false;
  if (!isInBootLoader()) return true;
  bootFirmware();
  if (!hardReconnect()) return false;
  setBootMode(true);
  return true;
}

bool kestrin::switchOperationMode(bool toFirmware) {
  if (!isConnected()) return false;
  if (!toFirmware) return switchToBootloader();
  // The boot mode goes back to the firmware whether or not the switch worked.
  bool switched = switchToFirmware();
  bool modeSet = setBootMode(false);
  return switched && modeSet;
}

int kestrin::updateFirmware(const std::string& envelope,
                            unsigned int expectedSize) {
  // Without a size there is nothing to write: flashing zero bytes would put
  // a block of zeros over the start of the firmware.
  if (expectedSize == 0) return kUpdateBadLength;
  if (!isConnected() && !hardReconnect()) return kUpdateNotConnected;

  // Every size is checked before the first request that changes the box.
  const int checked = checkUpdateImage(envelope, expectedSize, kFirmwareTarget);
  if (checked != kUpdateOk) return checked;
  {
    // The plaintext lives only until it is in the flash.
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const int opened = openImage(*this, envelope, plain, &length);
    if (opened != kUpdateOk) return opened;

    setBootMode(true);
    if (!switchOperationMode(false)) return kUpdateFailed;
    // Only the announced size goes into the flash; surplus bytes are dropped.
    if (!flashData(plain.data(), expectedSize, kFirmwareTarget)) {
      return kUpdateFailed;
    }
  }
  // The image is written; coming back to the firmware is best effort.
  switchOperationMode(true);
  return kUpdateOk;
}

int kestrin::updateBootLoader(const std::string& envelope,
                              unsigned int expectedSize,
                              bool switchToFirmwareAfter) {
  if (!isConnected()) return kUpdateNotConnected;

  const int checked =
      checkUpdateImage(envelope, expectedSize, kBootLoaderTarget);
  if (checked != kUpdateOk) return checked;
  {
    kestrin_detail::WipedBuffer plain(plainLengthOf(envelope));
    unsigned int length = 0;
    const int opened = openImage(*this, envelope, plain, &length);
    if (opened != kUpdateOk) return opened;

    if (!switchOperationMode(true)) return kUpdateFailed;
    if (!setBootMode(true)) return kUpdateFailed;
    // The whole plaintext goes into the bootloader area, surplus included.
    if (!flashData(plain.data(), length, kBootLoaderTarget)) {
      return kUpdateFailed;
    }
  }
  reboot();
  systemSleep(kRebootSettleMs);
  if (!hardReconnect()) return kUpdateFailed;
  if (!switchToFirmwareAfter) return kUpdateOk;
  if (!switchOperationMode(true)) return kUpdateFailed;
  return kUpdateOk;
}
