// The gadget's configfs tree, written as the kernel's documentation for the
// HID function describes it, and removed again in reverse order.
#include "usb_function.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gadget {
namespace {

const char kGadgetRoot[] = "/sys/kernel/config/usb_gadget/";

// Vendor usage page, report ID 1, 63 data bytes in and 63 out: 64 bytes on the
// wire with the ID, as the box's reports are.
const unsigned char kReportDescriptor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x01,
                                           0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x3f,
                                           0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xc0};

// The endpoint's packet size. A real box's 64-byte report is one packet; with
// a 64-byte endpoint the gadget would end each report with a zero-length
// packet, which the host hands over as an empty report. 128 keeps a 64-byte
// report a short packet, so nothing follows it.
const char kReportLength[] = "128";

bool writeFile(const std::string& path, const std::string& value, std::string* why) {
  std::ofstream f(path, std::ios::binary);
  if (f) f.write(value.data(), std::streamsize(value.size()));
  if (f) f.flush();
  if (!f) {
    if (why) *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool makeDir(const std::string& path, std::string* why) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  if (why) *why = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

}  // namespace

UsbFunction::~UsbFunction() { destroy(); }

bool UsbFunction::create(std::string* why) {
  root_ = kGadgetRoot + id_.name;
  if (access(kGadgetRoot, F_OK) != 0) {
    if (why) *why = std::string(kGadgetRoot) + " is missing (configfs and libcomposite loaded?)";
    return false;
  }
  created_ = true;  // from here on destroy() undoes whatever got made
  const std::string fn = root_ + "/functions/hid.usb0";
  const std::string config = root_ + "/configs/c.1";
  bool ok =
      makeDir(root_, why) && writeFile(root_ + "/idVendor", hex4(id_.vendorId), why) &&
      writeFile(root_ + "/idProduct", hex4(id_.productId), why) &&
      writeFile(root_ + "/bcdDevice", "0x0100", why) &&
      writeFile(root_ + "/bcdUSB", "0x0200", why) &&
      // With any string table the gadget announces a serial string (empty if
      // none was given); a box without one announces no strings at all.
      (!id_.hasSerial || (makeDir(root_ + "/strings/0x409", why) &&
                          writeFile(root_ + "/strings/0x409/manufacturer", "Kestrin", why) &&
                          writeFile(root_ + "/strings/0x409/product", "Kestrin box", why) &&
                          writeFile(root_ + "/strings/0x409/serialnumber", id_.serial, why))) &&
      makeDir(config, why) && makeDir(config + "/strings/0x409", why) &&
      writeFile(config + "/strings/0x409/configuration", "Kestrin", why) &&
      writeFile(config + "/MaxPower", "100", why) && makeDir(fn, why) &&
      writeFile(fn + "/protocol", "0", why) && writeFile(fn + "/subclass", "0", why) &&
      writeFile(fn + "/report_length", kReportLength, why) &&
      writeFile(
          fn + "/report_desc",
          std::string(reinterpret_cast<const char*>(kReportDescriptor), sizeof kReportDescriptor),
          why);
  if (!ok) return false;
  if (symlink(fn.c_str(), (config + "/hid.usb0").c_str()) != 0 && errno != EEXIST) {
    if (why)
      *why =
          "cannot link the function into the configuration: " + std::string(std::strerror(errno));
    return false;
  }
  // The function's device number names its node (/dev/hidgN, N the minor).
  std::ifstream dev(fn + "/dev");
  unsigned major = 0, minor = 0;
  char colon = 0;
  if (!(dev >> major >> colon >> minor) || colon != ':') {
    if (why) *why = "cannot read " + fn + "/dev";
    return false;
  }
  node_ = "/dev/hidg" + std::to_string(minor);
  return true;
}

bool UsbFunction::bind(std::string* why) {
  if (bound_) return true;
  if (!writeFile(root_ + "/UDC", id_.udc, why)) return false;
  bound_ = true;
  return true;
}

bool UsbFunction::setIds(uint16_t vendorId, uint16_t productId, std::string* why) {
  id_.vendorId = vendorId;
  id_.productId = productId;
  return writeFile(root_ + "/idVendor", hex4(vendorId), why) &&
         writeFile(root_ + "/idProduct", hex4(productId), why);
}

void UsbFunction::unbind() {
  if (!bound_) return;
  writeFile(root_ + "/UDC", "\n", nullptr);
  bound_ = false;
}

void UsbFunction::destroy() {
  if (!created_) return;
  unbind();
  // Reverse order of creation; whatever was never made is simply not there.
  unlink((root_ + "/configs/c.1/hid.usb0").c_str());
  rmdir((root_ + "/configs/c.1/strings/0x409").c_str());
  rmdir((root_ + "/configs/c.1").c_str());
  rmdir((root_ + "/functions/hid.usb0").c_str());
  rmdir((root_ + "/strings/0x409").c_str());
  rmdir(root_.c_str());
  created_ = false;
}

}  // namespace gadget
