// The kernel's device events through udev's monitor: hidapi's libusb back
// end opens a box by its USB interface, so the events watched are those of
// USB interfaces ("usb_interface" devices of the "usb" subsystem), whose
// kernel name is hidapi's path for the box ("1-2.3:1.0": bus, ports,
// configuration, interface). The monitor hears udev's events, sent once udev
// has set up the device (its node's rights included), so what an attach
// tells of can be opened then. Only "add" and "remove" count: hidapi's own
// open of a box detaches the kernel's HID driver ("unbind"), which is no
// plug event. Nothing is polled: the monitor's socket is readable only when
// an event came.
#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "binding/plug_source.h"

namespace LibKestrin {

namespace {

constexpr char kSubsystem[] = "usb";
constexpr char kInterfaceType[] = "usb_interface";
constexpr char kDeviceType[] = "usb_device";

struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
  void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
};
template <typename T>
using Owned = std::unique_ptr<T, UdevDeleter>;

bool ParseHex(const char* text, unsigned short& value) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 16);
  if (end == text || parsed > 0xFFFF) return false;
  value = static_cast<unsigned short>(parsed);
  return true;
}

// The kernel gives the serial string in UTF-8. Only printable ASCII makes a
// listed serial, so each other byte stands for a character that makes none
// (as U+FFFD would, which hidapi gives for what it cannot read).
std::wstring WideSerial(const char* text) {
  std::wstring wide;
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    wide.push_back(byte < 0x80 ? static_cast<wchar_t>(byte) : static_cast<wchar_t>(0xFFFD));
  }
  return wide;
}

// An interface of the HID class (what hidapi lists), described from its USB
// device's attributes; false for anything else.
bool Describe(udev_device* interface, PlugEvent& event) {
  const char* classes = udev_device_get_property_value(interface, "INTERFACE");
  // "class/subclass/protocol" in decimal; HID is class 3.
  if (classes == nullptr || std::strncmp(classes, "3/", 2) != 0) return false;
  udev_device* device =
      udev_device_get_parent_with_subsystem_devtype(interface, kSubsystem, kDeviceType);
  if (device == nullptr) return false;
  if (!ParseHex(udev_device_get_sysattr_value(device, "idVendor"), event.vendorId) ||
      !ParseHex(udev_device_get_sysattr_value(device, "idProduct"), event.productId))
    return false;
  const char* serial = udev_device_get_sysattr_value(device, "serial");
  event.hasSerial = serial != nullptr;
  if (serial != nullptr) event.serial = WideSerial(serial);
  const char* name = udev_device_get_sysname(interface);
  event.path = name != nullptr ? name : "";
  return true;
}

class UdevSource : public PlugSource {
 public:
  bool open(std::string& error) {
    context.reset(udev_new());
    if (!context) return Fail(error, "udev_new failed");
    monitor.reset(udev_monitor_new_from_netlink(context.get(), "udev"));
    if (!monitor) return Fail(error, "udev's monitor could not be opened");
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), kSubsystem, kInterfaceType) <
            0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0)
      return Fail(error, "udev's monitor could not be set up");
    // What is there already, after the monitor listens (nothing falls in
    // between): its detach must tell the same as its attach would have, and
    // a removed device has no attributes left to read.
    Owned<udev_enumerate> present(udev_enumerate_new(context.get()));
    if (!present || udev_enumerate_add_match_subsystem(present.get(), kSubsystem) < 0 ||
        udev_enumerate_add_match_property(present.get(), "DEVTYPE", kInterfaceType) < 0 ||
        udev_enumerate_scan_devices(present.get()) < 0)
      return Fail(error, "udev's device list could not be read");
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(present.get())) {
      const char* syspath = udev_list_entry_get_name(entry);
      Owned<udev_device> interface(udev_device_new_from_syspath(context.get(), syspath));
      PlugEvent event;
      if (interface && Describe(interface.get(), event)) known[syspath] = event;
    }
    return true;
  }

  int fd() const override { return udev_monitor_get_fd(monitor.get()); }

  Taken take(std::vector<PlugEvent>& events, std::size_t limit, std::string& error) override {
    Taken taken = Taken::kAll;
    for (std::size_t received = 0; received < limit; ++received) {
      errno = 0;
      Owned<udev_device> device(udev_monitor_receive_device(monitor.get()));
      if (!device) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == 0) break;
        if (errno == ENOBUFS) {
          // The socket's buffer ran over: events were dropped, the monitor
          // goes on.
          error = "plug events were lost (udev's monitor ran over)";
          taken = Taken::kLost;
          continue;
        }
        error = "udev's monitor failed (errno " + std::to_string(errno) + ")";
        return Taken::kFailed;
      }
      Note(device.get(), events);
    }
    return taken;
  }

 private:
  static bool Fail(std::string& error, const char* what) {
    error = what;
    return false;
  }

  void Note(udev_device* device, std::vector<PlugEvent>& events) {
    const char* action = udev_device_get_action(device);
    const char* syspath = udev_device_get_syspath(device);
    if (action == nullptr || syspath == nullptr) return;
    if (std::strcmp(action, "add") == 0) {
      PlugEvent event;
      if (known.count(syspath) != 0 || !Describe(device, event)) return;
      event.attached = true;
      known[syspath] = event;
      events.push_back(event);
    } else if (std::strcmp(action, "remove") == 0) {
      auto found = known.find(syspath);
      if (found == known.end()) return;
      PlugEvent event = found->second;
      known.erase(found);
      event.attached = false;
      events.push_back(event);
    }
  }

  Owned<udev> context;
  Owned<udev_monitor> monitor;
  // Each HID interface present, by its sysfs path, as its attach told it.
  std::map<std::string, PlugEvent> known;
};

}  // namespace

std::unique_ptr<PlugSource> OpenSystemPlugSource(std::string& error) {
  std::unique_ptr<UdevSource> source(new UdevSource());
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace LibKestrin
