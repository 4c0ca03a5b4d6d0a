// The HID calls the device code makes, as a table: the system's hidapi is
// one implementation (hid_system.cpp, linked into the addon); the virtual
// box and the fuzzers' stand-in are others, attached at run time together
// with the clock and the plug events that go with their boxes. Nothing is
// swapped behind the dynamic linker's back, so the same addon drives real
// and virtual boxes on every platform.
#ifndef KESTRIN_DEVICE_HID_CALLS_H
#define KESTRIN_DEVICE_HID_CALLS_H

#include <cstddef>
#include <cstdint>

#include <hidapi/hidapi.h>

namespace kestrin_clock {
class Source;
}

namespace kestrin_io {

// hidapi's own calls, with its meanings and results.
struct HidCalls {
  int (*init)();
  hid_device_info* (*enumerate)(unsigned short vendorId, unsigned short productId);
  void (*freeEnumeration)(hid_device_info* list);
  hid_device* (*openPath)(const char* path);
  void (*close)(hid_device* device);
  int (*write)(hid_device* device, const unsigned char* data, std::size_t length);
  int (*readTimeout)(hid_device* device, unsigned char* data, std::size_t length, int milliseconds);
  int (*serialNumber)(hid_device* device, wchar_t* text, std::size_t maxlen);
};

// Plug events of the attached boxes: open gives a feed and a descriptor that
// polls readable while events wait; next takes one (1, with the record the
// caller frees through freeEnumeration; 0 when none waits; -1 when some were
// lost).
struct PlugFeedCalls {
  void* (*open)(int* fd);
  int (*next)(void* feed, int* attached, hid_device_info** box);
  void (*close)(void* feed);
};

// What an implementation of boxes hands over. Built by another module of the
// same process, so the version says which layout it was built with.
constexpr uint32_t kAttachmentVersion = 1;
struct Attachment {
  uint32_t version;
  const HidCalls* hid;
  // The boxes' clock, nullptr while they keep real time (asked each time:
  // they may be put on virtual time after attaching).
  kestrin_clock::Source* (*clock)();
  const PlugFeedCalls* plugFeed;  // nullptr: plug events come from the system
};

// The calls in use: the attached implementation's, else the base ones
// (useBase), which the addon sets to the system's hidapi before any call.
const HidCalls& hid();
void useBase(const HidCalls* calls);
// Attaches `attachment` for the rest of the process (nullptr: none); false,
// and nothing changes, for a layout of another version. Only while no box
// is open: a handle belongs to the calls that opened it.
bool attach(const Attachment* attachment);
const Attachment* attached();

}  // namespace kestrin_io

#endif  // KESTRIN_DEVICE_HID_CALLS_H
