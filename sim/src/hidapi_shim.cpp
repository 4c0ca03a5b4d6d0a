// The hidapi C API over the virtual boxes of this process. A program linked
// against the system's libhidapi-libusb.so.0 and started with this library
// first on LD_LIBRARY_PATH talks to virtual boxes instead of USB.
#include <hidapi/hidapi.h>
#include <hidapi/hidapi_libusb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "injection.h"
#include "plug_feed.h"
#include "registry.h"

using sim::detail::BoxCore;
using sim::detail::Port;

// Each call turns into work on a BoxCore: enumeration lists the plugged boxes, hid_open_path
// claims one through BoxCore::open and pairs it with the returned Port in a handle, and reads and
// writes use that pair until hid_close gives the claim back. The handle shares ownership of both,
// so they outlast an unplug. Failures come back as -1 or null, usually with a text in the handle's
// error slot, or in globalError where there is no handle. Both slots only ever point at string
// literals, so threads can swap them atomically and nothing needs freeing.
struct hid_device_ {
  std::shared_ptr<BoxCore> box;
  std::shared_ptr<Port> port;
  hid_device_info* info = nullptr;
  std::atomic<bool> nonBlocking{false};
  std::atomic<const wchar_t*> error{nullptr};
};

namespace {

const wchar_t kManufacturer[] = L"Kestrin";
const wchar_t kProduct[] = L"Kestrin box";

std::atomic<const wchar_t*> globalError{nullptr};

// hid_init calls, whether the library is initialised, and whether an entry
// point that the real library would initialise itself for came first.
std::atomic<int> initCalls{0};
// Cleared again by hid_exit, so an enumerate or open after hid_exit also counts as use before
// init.
std::atomic<bool> initialised{false};
// Once set it stays set: a later hid_init does not clear it.
std::atomic<bool> usedBeforeInit{false};

void noteUse() {
  if (!initialised.load()) usedBeforeInit.store(true);
}

// Allocated with malloc because hid_free_enumeration releases the strings with free. Returns null
// when memory runs out.
wchar_t* wideCopy(const wchar_t* s) {
  size_t n = std::wcslen(s) + 1;
  wchar_t* out = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (out) std::wmemcpy(out, s, n);
  return out;
}

// The serial as hidapi hands it over: the device sends its strings in
// UTF-16 (the gadget's kernel turns the UTF-8 it is given into that), and
// hidapi turns them into code points. A byte that starts no valid UTF-8
// sequence stands for U+FFFD.
std::wstring wideSerial(const BoxCore& box) {
  const std::string& s = box.serial();
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The top bits of the first byte give the sequence length; 0 marks a stray continuation byte
    // or 0xF8 and above. For 0xC3 0xA9, n is 2, cp starts at 3 and becomes 3 << 6 | 0x29 = 0xE9.
    const size_t n = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // A sequence cut off by the end of the string is refused before any byte past it is read.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char t = s[i + k];
      ok = (t & 0xC0) == 0x80;
      cp = cp << 6 | (t & 0x3F);
    }
    // Smallest code point that needs n bytes. It refuses overlong forms: 0xC0 0x80 decodes to 0,
    // below 0x80. Surrogates and values above 0x10FFFF are refused too.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kLeast[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    w.push_back(ok ? wchar_t(cp) : wchar_t(0xFFFD));
    // After a bad sequence only one byte is skipped and the next is judged afresh, so a trailing
    // 0xE2 0x82 yields two U+FFFD.
    i += ok ? n : 1;
  }
  return w;
}

}  // namespace

// Returns a single node that the caller owns and frees with hid_free_enumeration. With kernelView
// the serial is shown even when the box is not accessible.
hid_device_info* sim::detail::describeBox(const BoxCore& box, bool kernelView) {
  // Zeroed memory leaves next null, so the node is a complete list until another is linked on.
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  if (!info) return nullptr;
  info->path = strdup(box.path().c_str());
  info->vendor_id = box.vendorId();
  info->product_id = box.productId();
  // hidapi reads the strings by opening the device: without the right to,
  // it lists the box with none.
  const bool readable = kernelView || box.accessible();
  info->serial_number = box.hasSerial() && readable ? wideCopy(wideSerial(box).c_str()) : nullptr;
  info->release_number = 0x0100;
  info->manufacturer_string = wideCopy(kManufacturer);
  info->product_string = wideCopy(kProduct);
  info->interface_number = 0;
  info->bus_type = HID_API_BUS_USB;
  return info;
}

namespace {

hid_device_info* makeInfo(const BoxCore& box) { return sim::detail::describeBox(box, false); }

// hidapi reads the device's strings when it opens it and answers from that
// copy, also after the box has gone.
int copyString(hid_device* dev, const wchar_t* s, wchar_t* out, size_t maxlen) {
  // A zero maxlen must stop here, since maxlen - 1 below would wrap around.
  if (!dev || !out || maxlen == 0) return -1;
  std::wcsncpy(out, s, maxlen);
  // wcsncpy writes no terminator when the text fills the buffer: with maxlen 4, "Kestrin" is cut
  // to "Kes".
  out[maxlen - 1] = L'\0';
  return 0;
}

// Accepts a null handle, which lets the unsupported calls below pass theirs on unchecked.
int failed(hid_device* dev, const wchar_t* why) {
  if (dev) dev->error.store(why);
  return -1;
}

const hid_api_version kVersion = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                  HID_API_VERSION_PATCH};

}  // namespace

extern "C" {

int HID_API_EXPORT hid_init(void) {
  ++initCalls;
  initialised.store(true);
  return 0;
}

int HID_API_EXPORT hid_exit(void) {
  initialised.store(false);
  return 0;
}

struct hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id) {
  noteUse();
  if (sim::detail::injectedFailure(sim::Call::Enumerate)) {
    globalError.store(L"hid_enumerate failed (injected)");
    return nullptr;
  }
  hid_device_info* head = nullptr;
  // tail is the slot the next node goes into, first head and then the last node's next, so the
  // list keeps the order of pluggedBoxes.
  hid_device_info** tail = &head;
  for (auto& box : sim::detail::pluggedBoxes()) {
    if (!box->listed(vendor_id, product_id)) continue;
    hid_device_info* info = makeInfo(*box);
    // Out of memory ends the listing early; the nodes built so far are still returned.
    if (!info) break;
    *tail = info;
    tail = &info->next;
  }
  globalError.store(head ? nullptr : L"No HID devices found");
  return head;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info* devs) {
  while (devs) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

hid_device* HID_API_EXPORT hid_open_path(const char* path) {
  noteUse();
  if (!path) return nullptr;
  if (sim::detail::injectedFailure(sim::Call::Open)) {
    globalError.store(L"hid_open_path failed (injected)");
    return nullptr;
  }
  std::shared_ptr<BoxCore> box = sim::detail::boxAtPath(path);
  // Null for an absent, unopenable, inaccessible or already claimed box; the caller sees the same
  // error for each.
  std::shared_ptr<Port> port = box ? box->open() : nullptr;
  if (!port) {
    globalError.store(L"Unable to open device");
    return nullptr;
  }
  hid_device* dev = new hid_device_;
  dev->box = box;
  dev->port = port;
  // A snapshot taken at open and owned by the handle; hid_close frees it.
  dev->info = makeInfo(*box);
  globalError.store(nullptr);
  return dev;
}

hid_device* HID_API_EXPORT hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* serial_number) {
  noteUse();
  for (auto& box : sim::detail::pluggedBoxes()) {
    if (!box->listed(vendor_id, product_id)) continue;
    if (serial_number && (!box->hasSerial() || wideSerial(*box) != serial_number)) continue;
    // Only the first match is tried: if it is already claimed, the call fails even when a second
    // box would match.
    return hid_open_path(box->path().c_str());
  }
  globalError.store(L"Device not found");
  return nullptr;
}

void HID_API_EXPORT hid_close(hid_device* dev) {
  if (!dev) return;
  // Gives up the claim and wakes waiters before the handle goes. No other call may still be using
  // dev, because it is deleted below.
  dev->box->close(dev->port);
  hid_free_enumeration(dev->info);
  delete dev;
}

int HID_API_EXPORT hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev) return -1;
  // Checked before the box is involved, so an injected failure leaves no entry in its request log.
  if (sim::detail::injectedFailure(sim::Call::Write))
    return failed(dev, L"hid_write failed (injected)");
  int n = dev->box->write(*dev->port, data, length);
  // A short count, such as 32 from a short-write fault, is passed on as it is and sets no error.
  return n < 0 ? failed(dev, L"hid_write failed") : n;
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                    int milliseconds) {
  if (!dev) return -1;
  if (sim::detail::injectedFailure(sim::Call::Read))
    return failed(dev, L"hid_read_timeout failed (injected)");
  // 0 means the time ran out and is not an error; negative milliseconds wait without limit.
  int n = dev->box->read(*dev->port, data, length, milliseconds);
  return n < 0 ? failed(dev, L"hid_read_timeout failed") : n;
}

int HID_API_EXPORT hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (!dev) return -1;
  // 0 polls once and returns; -1 blocks until an answer arrives or the port dies.
  return hid_read_timeout(dev, data, length, dev->nonBlocking.load() ? 0 : -1);
}

int HID_API_EXPORT hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  dev->nonBlocking.store(nonblock != 0);
  return 0;
}

int HID_API_EXPORT hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
  return failed(dev, L"feature reports are not supported");
}

int HID_API_EXPORT hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
  return failed(dev, L"feature reports are not supported");
}

int HID_API_EXPORT hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
  return failed(dev, L"input report requests are not supported");
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
  return copyString(dev, kManufacturer, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return copyString(dev, kProduct, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
  // A box without a serial fails here, before any injected failure is looked up.
  if (!dev || !dev->box->hasSerial()) return failed(dev, L"no serial number");
  if (sim::detail::injectedFailure(sim::Call::SerialString))
    return failed(dev, L"hid_get_serial_number_string failed (injected)");
  return copyString(dev, wideSerial(*dev->box).c_str(), string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  return failed(dev, L"indexed strings are not supported");
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  // Lent, not given: the pointer is valid until hid_close and must not be freed by the caller.
  return dev ? dev->info : nullptr;
}

const wchar_t* HID_API_EXPORT HID_API_CALL hid_error(hid_device* dev) {
  // A handle keeps its last failure text, as later successes do not clear it; null means nothing
  // has failed on it yet.
  return dev ? dev->error.load() : globalError.load();
}

const struct hid_api_version* HID_API_EXPORT HID_API_CALL hid_version(void) { return &kVersion; }

const char* HID_API_EXPORT HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

HID_API_EXPORT hid_device* HID_API_CALL hid_libusb_wrap_sys_device(intptr_t, int) {
  globalError.store(L"virtual boxes have no system device");
  return nullptr;
}

}  // extern "C"

// The two values are loaded one after the other, so a concurrent hid_init or open may fall between
// them.
sim::HidapiUse sim::hidapiUse() { return HidapiUse{initCalls.load(), usedBeforeInit.load()}; }
