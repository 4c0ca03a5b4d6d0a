// The system's hidapi behind the device code's HID calls (hid_calls.h).
#ifndef KESTRIN_DEVICE_HID_SYSTEM_H
#define KESTRIN_DEVICE_HID_SYSTEM_H

#include "kestrin/hid_calls.h"

namespace kestrin_io {

const HidCalls& systemHid();

}  // namespace kestrin_io

#endif  // KESTRIN_DEVICE_HID_SYSTEM_H
