// The public numbers of the device class and the script API.
#ifndef KESTRIN_DEVICE_CODES_H
#define KESTRIN_DEVICE_CODES_H

// Every number a caller of the device class or of the script API may see,
// named once, with its meaning. They are documented (README) and callers
// rely on them: never renumber. The binding answers with these (made from
// the device class's results in source/binding/public_codes.cpp); the device
// class itself returns the connection, version, boot-mode and type numbers.
// Protocol bytes stay in kestrin_protocol.
namespace kestrin_codes {

// connectBox: the device's search (0 to 3) and the script method's own (5, 6).
namespace connect {
constexpr int kConnected = 0;             // connected (script method: key fetched too)
constexpr int kOnlyBoxWithoutSerial = 1;  // no match, but a box without a serial was listed
constexpr int kOpenFailed = 2;            // found, but it could not be opened (in use elsewhere)
constexpr int kNotFound = 3;              // no box has that serial
constexpr int kNoUsableSerial = 5;        // not one string of 3 or more characters without a zero
constexpr int kKeyFetchFailed = 6;        // connected, but the box did not hand out its key
}  // namespace connect

// getState.
namespace state {
constexpr int kNoDevice = 204;     // no box object
constexpr int kNotConnected = 37;  // the box did not answer (until the next connectBox)
constexpr int kLocked = 423;       // a procedure or update of this object runs or awaits collection
constexpr int kBusy = 210;         // a script runs (or a worker's exchange was under way)
constexpr int kIdleBootLoader = 601;  // idle, running its bootloader
constexpr int kIdleFirmware = 200;    // idle, running its firmware
}  // namespace state

// The state getLuaOutputAndState's callback gets beside the output.
namespace fetch_state {
constexpr int kDone = 0;        // the sealed output; '' when the final reads or sealing failed
constexpr int kCollided = 1;    // met another exchange: fetch again, the output stays
constexpr int kFailed = 2;      // the box failed while running, a live script, or collisions
constexpr int kOverflowed = 3;  // the sealed first kMaxOutputBytes; the rest was dropped
}  // namespace fetch_state

// updateBox's callback (as text). One code per update: the first failing step decides.
namespace update_result {
constexpr int kOk = 0;                   // every step and comparison passed
constexpr int kBootLoaderNotOpened = 1;  // the bootloader image did not open
constexpr int kFirmwareNotOpened = 2;    // the firmware image did not open
constexpr int kBootLoaderFailed = 10;    // a switch, boot mode, transfer or reconnection failed
constexpr int kFirmwareFailed = 20;      // a switch or the transfer failed
constexpr int kBootLoaderVersionMismatch = 100;  // another bootloader version than expected
constexpr int kFirmwareVersionMismatch = 200;    // another firmware version than expected
constexpr int kFirmwareNotConnected = 888;       // not connected, not even after one reconnection
constexpr int kBootLoaderNotConnected = 999;     // not connected for the bootloader step
constexpr int kBootLoaderBadSize = 1000;  // the bootloader image's size is wrong or too large
constexpr int kFirmwareBadSize = 2000;    // the firmware image's size is wrong or too large
}  // namespace update_result

// The flash areas of flashData, flashDataChooser and checkUpdateImage.
namespace flash_target {
constexpr int kFirmware = 0;  // any other value is the bootloader area
constexpr int kBootLoader = 1;
}  // namespace flash_target

// The versions getBootLoaderVersion, getFirmwareVersion and the status cache give.
namespace version {
constexpr int kUnknown = -1;    // not known (empty cache); as an expected version: do not compare
constexpr int kNoAnswer = -2;   // the version exchange failed
constexpr int kOtherMode = -3;  // the box runs the other program, which cannot tell it
}  // namespace version

// getBootMode: the box's boot-mode byte, or this.
namespace boot_mode {
constexpr int kNoAnswer = -1;  // the exchange failed
}  // namespace boot_mode

// getKestrinType, getType: the type of the identifier pair the box came by.
namespace box_type {
constexpr int kUnknown = 0;  // no box, or a pair not in the table
}  // namespace box_type

}  // namespace kestrin_codes

#endif  // KESTRIN_DEVICE_CODES_H
