// Serves one virtual box (sim::Box) over a USB HID gadget: every output report
// the host sends arrives on /dev/hidgN and goes to the box, every answer of the
// box goes back out as an input report. The bus follows the box's power: while
// the model has the box away (unplugged, restarting) the gadget is off the
// controller, so the host sees a real disconnect and a fresh enumeration.
#ifndef KESTRIN_USB_BRIDGE_H
#define KESTRIN_USB_BRIDGE_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sim.h"
#include "usb_function.h"

namespace gadget {

class Bridge {
 public:
  Bridge(std::shared_ptr<sim::Box> box, UsbFunction& usb) : box_(std::move(box)), usb_(usb) {}
  ~Bridge() { stop(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void start();
  void stop();  // off the bus; returns once nothing runs any more

  // While held the box takes no more reports from the bus: the host's
  // writes pile up in the kernel's few buffers, then block and time out, as
  // on a box whose firmware hangs.
  void hold(bool on) { hold_ = on; }

  bool bound() const { return bound_; }
  unsigned enumerations() const { return enumerations_; }

 private:
  void supervise();
  bool present() const;
  void serveOnce();
  bool deliver(int fd, const unsigned char* report, const std::atomic<bool>& done);

  std::shared_ptr<sim::Box> box_;
  UsbFunction& usb_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, hold_{false}, bound_{false};
  std::atomic<unsigned> enumerations_{0};
};

}  // namespace gadget

#endif  // KESTRIN_USB_BRIDGE_H
