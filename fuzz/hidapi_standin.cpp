// hidapi calls over the installed fuzz_box::Behaviour, attached to the
// device code by install().
#include "hidapi_standin.h"

#include <hidapi/hidapi.h>

#include "kestrin/hid_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace fuzz_box {
// The back end keeps a bounded queue per handle and drops the oldest.
constexpr size_t kQueueLimit = 30;

// Reports waiting for the host's reads, with the length each read returns:
// a ring in place, since every run opens many handles and a std::deque
// allocates on construction.
class ReportQueue {
 public:
  using Entry = std::pair<std::array<uint8_t, 64>, int>;
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Needs a non-empty queue, since count_ is unsigned and would wrap below zero. Both callers test
  // size() or empty() first.
  void pop_front() {
    first_ = (first_ + 1) % kQueueLimit;
    --count_;
  }
  const Entry& front() const { return entries_[first_]; }
  // The caller makes room first: with 30 entries held, the slot computed is first_ itself. With
  // first_ at 28 and count_ at 5, the new entry lands in slot 33 % 30 = 3.
  void emplace_back(const std::array<uint8_t, 64>& report, int length) {
    entries_[(first_ + count_) % kQueueLimit] = Entry(report, length);
    ++count_;
  }

 private:
  std::array<Entry, kQueueLimit> entries_;
  size_t first_ = 0, count_ = 0;
};
}  // namespace fuzz_box

// hidapi's header only declares this type, so its definition has to sit in the global namespace
// under this exact name.
struct hid_device_ {
  std::string path;
  // Never cleared once set: writes, reads and serial queries on this handle return -1 until it is
  // closed. Opening the path again gives a fresh handle.
  bool failed = false;
  fuzz_box::ReportQueue queue;
  // A late reply shows up once the read waiting for it has timed out.
  bool lateReady = false;
  // Set by a write: the next read that waits is the one for its answer.
  // Any other read that waits (the host waiting out the late answer to an
  // earlier request, to drop it) only clears the queue.
  bool answerDue = false;
  uint8_t lastCommand = 0;
  // Room for one report: a second late answer before the first is queued replaces it.
  std::array<uint8_t, 64> late{};
};

namespace fuzz_box {
namespace {
// Borrowed, not owned. It has to be installed before the first listing, open or write, which use
// it without a null test.
Behaviour* current = nullptr;
// Raised by each open and lowered by each close, as listings is per record, so a harness can
// demand zero of both after a run to find leaks.
int handles = 0;
// Both logs grow across runs until the harness clears them through the references handed out
// below.
std::vector<Exchange> written;
std::vector<Exchange> read;
int listings = 0;

// Aborting makes the fuzzer keep the input as a finding. The report must have 64 readable bytes.
[[noreturn]] void fail(const char* what, const uint8_t* report) {
  std::fprintf(stderr, "fuzz box: %s; request:", what);
  for (int i = 0; i < 64; ++i) std::fprintf(stderr, " %02x", report[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The range is half-open: the byte at `to` is not looked at.
bool zeroFrom(const uint8_t* report, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (report[i] != 0) return false;
  }
  return true;
}

// Onto an empty queue, 39 strays and then a reply make 40 reports: strays 0 to 9 fall out, and 10
// to 38 stay ahead of the reply.
void push(hid_device* device, const std::array<uint8_t, 64>& report, int length) {
  if (device->queue.size() == kQueueLimit) device->queue.pop_front();
  device->queue.emplace_back(report, length);
}

// calloc supplies the terminator, and hid_free_enumeration releases the copy with free, so new
// would not do here.
wchar_t* copyWide(const std::wstring& text) {
  wchar_t* copy = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
  std::wmemcpy(copy, text.data(), text.size());
  return copy;
}

// FUZZ_BOX_TRACE=1 prints each request and answer, for reading a finding.
const bool tracing = std::getenv("FUZZ_BOX_TRACE") != nullptr;

void trace(const char* what, const uint8_t* report, int length) {
  if (!tracing) return;
  std::fprintf(stderr, "%s", what);
  for (int i = 0; i < length && i < 20; ++i) std::fprintf(stderr, " %02x", report[i]);
  std::fprintf(stderr, length > 0 ? " ...(%d)\n" : " (%d)\n", length);
}
}  // namespace

void setBehaviour(Behaviour* behaviour) { current = behaviour; }
std::vector<Exchange>& requestsWritten() { return written; }
std::vector<Exchange>& answersRead() { return read; }
int openHandles() { return handles; }
int liveListings() { return listings; }

// Holds the host to the exact layout of each command. Byte 2 is left out of every test, so it may
// differ from one request to the next.
void checkRequest(const uint8_t* report, size_t length) {
  if (length != 64) {
    // fail prints 64 bytes, so a request of another length is first padded or cut to that size.
    uint8_t padded[64] = {0};
    std::memcpy(padded, report, length < 64 ? length : 64);
    fail("request is not 64 bytes", padded);
  }
  if (report[0] != 1) fail("report number is not 1", report);
  switch (report[1]) {
    case 22:
    case 24:
    case 27:
    case 28:
    case 31:
    case 35:
    case 37:
    case 39:
      if (!zeroFrom(report, 3, 64)) fail("stray bytes in a plain command", report);
      break;
    case 30:
      if (report[14] > 1 || !zeroFrom(report, 3, 14) || !zeroFrom(report, 15, 64))
        fail("malformed boot-mode command", report);
      break;
    case 19:
    case 36:
      if (!zeroFrom(report, 3, 14) || !zeroFrom(report, 15, 64))
        fail("malformed block commit", report);
      break;
    case 26: {
      // Little-endian. The top byte is widened before its shift because a value of 128 or more
      // would not fit a signed int. Bytes 29 00 00 00 (hex) give 41, the last index accepted.
      const uint32_t index = report[4] | (report[5] << 8) | (report[6] << 16) |
                             (static_cast<uint32_t>(report[7]) << 24);
      if (report[3] != 0 || index > 41 || !zeroFrom(report, 8, 14))
        fail("malformed flash piece", report);
      break;
    }
    case 38:
      if (report[3] > 3 || !zeroFrom(report, 12, 14)) fail("malformed script chunk", report);
      break;
    default: fail("unknown command code", report);
  }
}

}  // namespace fuzz_box

using fuzz_box::copyWide;
using fuzz_box::current;

namespace {

int standin_init(void) { return 0; }

hid_device_info* standin_enumerate(unsigned short vendor_id, unsigned short product_id) {
  hid_device_info* head = nullptr;
  hid_device_info** link = &head;
  for (const fuzz_box::Listing& listing : current->enumerate(vendor_id, product_id)) {
    auto* record = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    record->path = strdup(listing.path.c_str());
    record->vendor_id = listing.vendorId;
    record->product_id = listing.productId;
    record->serial_number = listing.hasSerial ? copyWide(listing.serial) : nullptr;
    record->manufacturer_string = copyWide(L"");
    record->product_string = copyWide(L"");
    *link = record;
    link = &record->next;
    ++fuzz_box::listings;
  }
  return head;
}

void standin_free_enumeration(hid_device_info* devices) {
  while (devices != nullptr) {
    --fuzz_box::listings;
    hid_device_info* next = devices->next;
    std::free(devices->path);
    std::free(devices->serial_number);
    std::free(devices->manufacturer_string);
    std::free(devices->product_string);
    std::free(devices);
    devices = next;
  }
}

hid_device* standin_open_path(const char* path) {
  if (path == nullptr || !current->open(path)) return nullptr;
  ++fuzz_box::handles;
  auto* device = new hid_device_();
  device->path = path;
  return device;
}

void standin_close(hid_device* device) {
  if (device == nullptr) return;
  --fuzz_box::handles;
  delete device;
}

int standin_write(hid_device* device, const unsigned char* data, size_t length) {
  if (device->failed) return -1;
  fuzz_box::checkRequest(data, length);
  fuzz_box::Exchange request;
  std::memcpy(request.report.data(), data, 64);
  request.length = 64;
  fuzz_box::written.push_back(request);
  device->lastCommand = data[1];
  device->answerDue = true;
  fuzz_box::trace("request", data, 64);
  fuzz_box::Answer answer = current->answer(data);
  if (answer.writeResult != 64) {
    if (answer.writeResult < 0) device->failed = true;
    return answer.writeResult;
  }
  for (int i = 0; i < answer.strayReports; ++i) {
    std::array<uint8_t, 64> stray{};
    stray[1] = static_cast<uint8_t>(i);
    fuzz_box::push(device, stray, 64);
  }
  switch (answer.kind) {
    case fuzz_box::Answer::kReply: fuzz_box::push(device, answer.report, 64); break;
    case fuzz_box::Answer::kShort: fuzz_box::push(device, answer.report, answer.shortLength); break;
    case fuzz_box::Answer::kLate:
      device->late = answer.report;
      device->lateReady = true;
      break;
    case fuzz_box::Answer::kHidError: device->failed = true; break;
    case fuzz_box::Answer::kSilent: break;
  }
  return 64;
}

int standin_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
  if (device->failed) return -1;
  const bool answer = milliseconds != 0 && device->answerDue;
  if (milliseconds != 0) device->answerDue = false;
  if (device->queue.empty()) {
    if (device->lateReady) {
      device->lateReady = false;
      fuzz_box::push(device, device->late, 64);
    }
    return 0;
  }
  auto [report, got] = device->queue.front();
  device->queue.pop_front();
  const size_t copied = static_cast<size_t>(got) < length ? static_cast<size_t>(got) : length;
  std::memcpy(data, report.data(), copied);
  if (answer) {
    fuzz_box::trace("answer ", report.data(), static_cast<int>(copied));
    fuzz_box::Exchange answer;
    answer.report = report;
    answer.length = static_cast<int>(copied);
    answer.command = device->lastCommand;
    fuzz_box::read.push_back(answer);
  }
  return static_cast<int>(copied);
}

int standin_get_serial_number_string(hid_device* device, wchar_t* string, size_t maxlen) {
  if (device->failed) return -1;
  return current->serial(string, maxlen);
}

const kestrin_io::HidCalls kCalls{
    standin_init,  standin_enumerate, standin_free_enumeration, standin_open_path,
    standin_close, standin_write,     standin_read_timeout,     standin_get_serial_number_string,
};
const kestrin_io::Attachment kStandIn{kestrin_io::kAttachmentVersion, &kCalls, nullptr, nullptr};

}  // namespace

void fuzz_box::install(Behaviour* behaviour) {
  setBehaviour(behaviour);
  kestrin_io::attach(&kStandIn);
}
