'use strict';
// What a message adds where a box may be one this user cannot open. On Linux
// that is a question of udev rules and the plugdev group (README, "Linux
// permissions"); Windows lets any user open a HID box, so there the words
// say only what the listing showed. Not part of the public API.
const path = require('node:path');

// Where the package's udev rules lie.
const UDEV_RULES = path.join(__dirname, '..', 'udev', '70-kestrin.rules');

const LINUX = {
  // The command's line where only boxes this user may not open are there.
  unopenedBox: 'a box is plugged in that this user may not open (its serial cannot be read): install the ' +
    'udev rules and join the plugdev group (README, "Linux permissions")',
  // Why a box is listed without a readable serial.
  unreadableSerial: 'most likely this user may not open it (README, "Linux permissions": the udev rules, ' +
    'the plugdev group)',
  // connectBox's 1: a box without a serial number was listed.
  unnamedBoxListed: ': a box this user may not open is listed so (no udev rule for it, or the user not in ' +
    `the plugdev group); the rules are in ${UDEV_RULES} (README, "Linux permissions")`,
};

const WINDOWS = {
  unopenedBox: 'a box is plugged in whose serial number Windows could not read',
  unreadableSerial: 'Windows could not read it from the box',
  unnamedBoxListed: ': it may be the one (Windows could not read its serial number)',
};

module.exports = process.platform === 'win32' ? WINDOWS : LINUX;
