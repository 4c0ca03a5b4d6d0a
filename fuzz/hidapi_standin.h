// A hidapi for the fuzz harnesses: install() attaches the device code to it,
// and every call is answered by the installed Behaviour at once (time-outs
// are never waited out).
//
// The stand-in also checks what the host sends: a request that breaks the
// report layout ends the run with a report, as does a handle or listing
// that the host leaks or uses after closing it (the latter through ASan).
#ifndef KESTRIN_FUZZ_HIDAPI_STANDIN_H
#define KESTRIN_FUZZ_HIDAPI_STANDIN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_box {

struct Listing {
  unsigned short vendorId = 0;
  unsigned short productId = 0;
  bool hasSerial = true;
  std::wstring serial;
  std::string path;
};

// What the box does with one request.
struct Answer {
  enum Kind {
    kReply,     // the reply is queued for the read that follows
    kSilent,    // no reply: the read times out
    kLate,      // the reply comes after the host's read has timed out
    kHidError,  // the handle fails from now on, as after an unplug
    kShort,     // the reply is read short
  };
  Kind kind = kReply;
  int writeResult = 64;  // what hid_write returns: 64, short, or negative
  int shortLength = 0;   // for kShort: 0..63
  int strayReports = 0;  // unrequested reports queued ahead of the reply
  std::array<uint8_t, 64> report{};
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  virtual std::vector<Listing> enumerate(unsigned short vendorId, unsigned short productId) = 0;
  virtual bool open(const std::string& path) = 0;
  virtual Answer answer(const uint8_t* request) = 0;
  // Fills `out` (room for `maxlen` characters, terminator included) and
  // returns what hid_get_serial_number_string returns.
  virtual int serial(wchar_t* out, size_t maxlen) = 0;
};

void install(Behaviour* behaviour);

// Every request written and every reply the host read as the answer to one
// (the first read that waits after a write; not the reads that only clear
// the input queue or wait out a late answer to drop it), oldest first.
struct Exchange {
  std::array<uint8_t, 64> report{};
  int length = 0;
  uint8_t command = 0;  // of an answer: the request last written on its handle
};
std::vector<Exchange>& requestsWritten();
std::vector<Exchange>& answersRead();

// Handles opened and not closed, listing records handed out and not freed.
int openHandles();
int liveListings();

// Aborts with `what` when the request breaks the report layout.
void checkRequest(const uint8_t* report, size_t length);

}  // namespace fuzz_box

#endif  // KESTRIN_FUZZ_HIDAPI_STANDIN_H
