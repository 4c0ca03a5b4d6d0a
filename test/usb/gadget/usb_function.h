// One USB HID gadget in configfs: the identity a box shows on the bus (ids,
// strings, one HID function whose reports match the box's) and the switch
// that connects it to a device controller (UDC) or takes it off again.
#ifndef KESTRIN_USB_FUNCTION_H
#define KESTRIN_USB_FUNCTION_H

#include <cstdint>
#include <string>

namespace gadget {

struct Identity {
  std::string name;  // the configfs folder under usb_gadget/
  std::string udc;   // e.g. dummy_udc.0
  uint16_t vendorId = 0x0483, productId = 0x5750;
  bool hasSerial = true;
  std::string serial;  // UTF-8; the kernel serves it as UTF-16
};

class UsbFunction {
 public:
  explicit UsbFunction(Identity identity) : id_(std::move(identity)) {}
  ~UsbFunction();
  UsbFunction(const UsbFunction&) = delete;
  UsbFunction& operator=(const UsbFunction&) = delete;

  // Builds the gadget's tree. false (and *why) if configfs refuses.
  bool create(std::string* why);
  // Connects to / disconnects from the controller: the host sees a plug / an unplug.
  bool bind(std::string* why);
  void unbind();
  bool bound() const { return bound_; }
  // New USB identifiers; they take effect at the next bind.
  bool setIds(uint16_t vendorId, uint16_t productId, std::string* why);
  // The character device of the HID function (/dev/hidgN), known after create().
  const std::string& node() const { return node_; }

 private:
  void destroy();

  Identity id_;
  std::string root_;
  std::string node_;
  bool created_ = false;
  bool bound_ = false;
};

}  // namespace gadget

#endif  // KESTRIN_USB_FUNCTION_H
