// Enumeration of boxes, the listing, connection by serial and liveness.
#include "kestrin/kestrin.h"

#include "kestrin/hid_calls.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

namespace {
using namespace kestrin_protocol;
namespace connect = kestrin_codes::connect;
using kestrin_codes::box_type::kUnknown;

struct IdentifierPair {
  unsigned short vendorId;
  unsigned short productId;
  int boxType;
};

// Enumeration order is part of the listing the application sees.
constexpr IdentifierPair kPairs[] = {
    {0x0483, 0x5750, 2},
    {0x0483, 0xA0E7, 2},
    {0x16D0, 0x0B1A, 4},
    {0x0483, 0xA0E8, 3},
};

constexpr size_t kListedSerialLength = 12;
constexpr size_t kMatchedSerialLength = 13;

// The wide serial string as bytes: the low 8 bits of each character, at most
// `limit` of them.
std::string narrowSerial(const wchar_t* serial, size_t limit) {
  std::string text;
  for (size_t i = 0; serial[i] != L'\0' && i < limit; ++i) {
    const char narrowed = static_cast<char>(serial[i] & 0xFF);
    if (narrowed == '\0') break;
    text += narrowed;
  }
  return text;
}

// Whether a serial reads the same in the listing ("serial,type,inUse;") and
// in a comparison as the box sent it: printable ASCII without the listing's
// two separators. Anything else could make an entry of another shape (a
// separator, a control character) or, narrowed to bytes, pass for another
// box's serial (a character above 0xFF); such a box is neither listed nor
// matched.
bool faithfulSerial(const wchar_t* serial) {
  for (size_t i = 0; serial[i] != L'\0'; ++i) {
    const wchar_t c = serial[i];
    if (c < 0x20 || c > 0x7E || c == L',' || c == L';') return false;
  }
  return true;
}

// An enumeration, freed on every way out (memory that cannot be had for the
// listing included).
struct FreeEnumeration {
  void operator()(hid_device_info* list) const { kestrin_io::hid().freeEnumeration(list); }
};
using Enumeration = std::unique_ptr<hid_device_info, FreeEnumeration>;

constexpr int kHardReconnectAttempts = 20;
constexpr int kSteadyChecks = 4;
constexpr unsigned int kReconnectWaitMs = 500;
}  // namespace

bool kestrin::initHidapi() { return kestrin_io::hid().init() == 0; }

hid_device_info* kestrin::hid_enumerate_kestrin() {
  hid_device_info* head = nullptr;
  hid_device_info* tail = nullptr;
  for (const IdentifierPair& pair : kPairs) {
    hid_device_info* found = kestrin_io::hid().enumerate(pair.vendorId, pair.productId);
    if (found == nullptr) continue;
    if (head == nullptr) {
      head = found;
    } else {
      tail->next = found;
    }
    tail = found;
    while (tail->next != nullptr) tail = tail->next;
  }
  return head;
}

int kestrin::getBoxType(const hid_device_info* info) {
  if (info == nullptr) return kUnknown;
  return boxTypeOf(info->vendor_id, info->product_id);
}

int kestrin::boxTypeOf(unsigned short vendorId, unsigned short productId) {
  for (const IdentifierPair& pair : kPairs) {
    if (vendorId == pair.vendorId && productId == pair.productId) return pair.boxType;
  }
  return kUnknown;
}

bool kestrin::listedSerial(const wchar_t* serial, std::string& text) {
  if (serial == nullptr || !faithfulSerial(serial)) return false;
  text = narrowSerial(serial, kListedSerialLength);
  return true;
}

std::vector<kestrin::ListedBox> kestrin::listedBoxes() {
  const Enumeration list(hid_enumerate_kestrin());
  std::vector<ListedBox> boxes;
  for (hid_device_info* record = list.get(); record != nullptr; record = record->next) {
    hid_device* probe = kestrin_io::hid().openPath(record->path);
    const bool inUse = probe == nullptr;
    if (probe != nullptr) kestrin_io::hid().close(probe);
    std::string serial;
    if (!listedSerial(record->serial_number, serial)) continue;
    boxes.push_back(ListedBox{std::move(serial), getBoxType(record), inUse});
  }
  return boxes;
}

std::string kestrin::listBoxes() {
  std::string text;
  for (const ListedBox& box : listedBoxes()) {
    text += box.serial;
    // Appended piece by piece: GCC 12 at -O3 under C++20 takes the temporary
    // strings of `"," + std::to_string(...)` for overlapping copies (-Wrestrict).
    text += ',';
    text += std::to_string(box.type);
    text += ',';
    text += box.inUse ? '1' : '0';
    text += ';';
  }
  return text;
}

unsigned int kestrin::availableBoxes() {
  hid_device_info* list = hid_enumerate_kestrin();
  unsigned int count = 0;
  for (hid_device_info* record = list; record != nullptr; record = record->next) {
    hid_device* probe = kestrin_io::hid().openPath(record->path);
    if (probe == nullptr) continue;
    kestrin_io::hid().close(probe);
    ++count;
  }
  kestrin_io::hid().freeEnumeration(list);
  return count;
}

hid_device* kestrin::connectPath(const hid_device_info* info) {
  if (info == nullptr) return nullptr;
  hid_device* opened = kestrin_io::hid().openPath(info->path);
  if (opened == nullptr) return nullptr;
  transport.setConnected(true);
  state.setBoxType(getBoxType(info));
  return opened;
}

int kestrin::connectBox(const char* serial) {
  transport.setConnected(false);
  const std::string wanted = serial != nullptr ? serial : "";
  hid_device_info* list = hid_enumerate_kestrin();
  if (list == nullptr) return connect::kNotFound;
  // A box without a serial (one this process may not open is listed so)
  // says nothing about the boxes after it: the search goes on, and only
  // when nothing matched does meeting it decide the code.
  bool metBoxWithoutSerial = false;
  for (hid_device_info* record = list; record != nullptr; record = record->next) {
    if (record->serial_number == nullptr) {
      metBoxWithoutSerial = true;
      continue;
    }
    if (!faithfulSerial(record->serial_number) ||
        narrowSerial(record->serial_number, kMatchedSerialLength) != wanted)
      continue;
    hid_device* opened = connectPath(record);
    kestrin_io::hid().freeEnumeration(list);
    if (opened == nullptr) return connect::kOpenFailed;
    // Installed under the guard, so no exchange of another thread meets a
    // handle while it is being closed; a released object keeps none.
    if (!replaceHandle(opened)) {
      transport.setConnected(false);
      return connect::kOpenFailed;
    }
    bool busy = false;
    if (isBusy(busy) == Result::ok && busy) {
      terminateLua();
      fetchStdOut(true);
    }
    return connect::kConnected;
  }
  kestrin_io::hid().freeEnumeration(list);
  return metBoxWithoutSerial ? connect::kOnlyBoxWithoutSerial : connect::kNotFound;
}

int kestrin::connectBox() { return connectBox(serialNumber.c_str()); }

int kestrin::reconnect() {
  // The box takes one open handle at a time, so the old one goes first.
  replaceHandle(nullptr);
  return connectBox();
}

bool kestrin::isConnected() {
  // The handle's generation before its flag: a hand-over between the two
  // then makes this verdict one for the old handle, which is not stored
  // (read the other way round, a probe could count the new, failed handle
  // as connected).
  const uint32_t generation = transport.generation();
  if (!transport.connected()) return false;
  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kStatus);
  const Result result = lowLevelCommunication(out, in);
  bool outcome = false;
  if (result == Result::ok) {
    if (in[kBootStateAt] != 0) {
      state.storeStatus(StatusCache{true, static_cast<int32_t>(in[kBootStateAt]) - 1,
                                    static_cast<int32_t>(in[kBootLoaderVersionAt]),
                                    static_cast<int32_t>(in[kFirmwareVersionAt])});
    }
    if (in[kOutputPendingAt] != 0) fetchStdOut(false);
    outcome = true;
  } else if (result == Result::collided) {
    outcome = true;
  }
  recordConnectionVerdict(generation, outcome);
  return outcome;
}

std::string kestrin::getSerialNumber() {
  if (!isConnected()) return "No Box";
  // Under the guard, taken as an exchange takes it: a re-connection on
  // another thread may be closing the handle, and an update's thread waits
  // this out as it waits out an exchange. When another thread holds the
  // guard, the serial this object connected by answers: the box's own
  // matched it when it was opened.
  wchar_t serial[kMatchedSerialLength];
  std::wmemset(serial, L'\0', kMatchedSerialLength);
  if (!transport.readSerial(serial, kMatchedSerialLength))
    return serialNumber.substr(0, kListedSerialLength);
  serial[kMatchedSerialLength - 1] = L'\0';
  return narrowSerial(serial, kListedSerialLength);
}

bool kestrin::hardReconnect() {
  for (int attempt = 0; attempt < kHardReconnectAttempts; ++attempt) {
    // A released object never opens the box again; waiting would gain nothing.
    if (released) return false;
    systemSleep(kReconnectWaitMs);
    if (reconnect() != 0) continue;
    bool steady = true;
    for (int check = 0; check < kSteadyChecks && steady; ++check) {
      systemSleep(kReconnectWaitMs);
      steady = isConnected();
    }
    if (steady) return true;
  }
  return false;
}
