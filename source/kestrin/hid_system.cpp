// The system's hidapi as the device code's HID calls: linked into the addon
// (libhidapi-libusb.so.0 on Linux), so a distribution's updates reach it.
#include "kestrin/hid_system.h"

#include <hidapi/hidapi.h>

namespace kestrin_io {

const HidCalls& systemHid() {
  static const HidCalls calls{
      hid_init,  hid_enumerate, hid_free_enumeration, hid_open_path,
      hid_close, hid_write,     hid_read_timeout,     hid_get_serial_number_string,
  };
  return calls;
}

}  // namespace kestrin_io
