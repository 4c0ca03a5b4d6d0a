// Where a watcher's plug events come from: a descriptor that polls readable
// while events wait, and a way to take them. On a real system that is the
// kernel's device events through udev; in a process with the virtual box
// attached, the virtual box's own feed.
#ifndef KESTRIN_BINDING_PLUG_SOURCE_H
#define KESTRIN_BINDING_PLUG_SOURCE_H

#include <memory>
#include <string>
#include <vector>

namespace LibKestrin {

// One box that came or went, as the source tells it: its USB identifiers, its
// serial string (code points, as hidapi hands serials over) and hidapi's
// path for it. Which boxes are told of is the watcher's business.
struct PlugEvent {
  bool attached = false;
  unsigned short vendorId = 0;
  unsigned short productId = 0;
  bool hasSerial = false;
  std::wstring serial;
  std::string path;
};

class PlugSource {
 public:
  enum class Taken { kAll, kLost, kFailed };

  PlugSource() = default;
  PlugSource(const PlugSource&) = delete;
  PlugSource& operator=(const PlugSource&) = delete;
  virtual ~PlugSource() = default;

  virtual int fd() const = 0;
  // Appends the events waiting (at most `limit`, so one turn of the loop
  // stays short). kLost: some were lost (the source goes on); kFailed: the
  // source can tell no more. `error` says what happened.
  virtual Taken take(std::vector<PlugEvent>& events, std::size_t limit, std::string& error) = 0;
};

// The attached virtual box's feed when it offers one, nullptr
// otherwise (plug_source_sim.cpp).
std::unique_ptr<PlugSource> OpenSimPlugSource(std::string& error, bool& offered);
// The system's device events: the kernel's through udev's monitor on Linux
// (plug_source_udev.cpp), the device notifications of a message window on Windows
// (plug_source_windows.cpp).
std::unique_ptr<PlugSource> OpenSystemPlugSource(std::string& error);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_PLUG_SOURCE_H
