// A well-behaved box for the fuzz harnesses: one box of the first identifier
// pair that answers every command at once with success and keeps track of
// the program it runs. The replies harness falls back on it once its input
// is used up, so that every run ends on a box that lets the host finish.
#ifndef KESTRIN_FUZZ_HEALTHY_BOX_H
#define KESTRIN_FUZZ_HEALTHY_BOX_H

#include <array>
#include <cstring>
#include <cwchar>

#include "hidapi_standin.h"

namespace fuzz_box {

constexpr wchar_t kSerial[] = L"FUZZBOX00001";
constexpr char kSerialText[] = "FUZZBOX00001";

class HealthyBox : public Behaviour {
 public:
  std::array<uint8_t, 16> key{};
  bool inBootLoader = false;
  bool bootModeBootLoader = false;

  std::vector<Listing> enumerate(unsigned short vendorId, unsigned short productId) override {
    if (vendorId != 0x0483 || productId != 0x5750) return {};
    Listing listing;
    listing.vendorId = vendorId;
    listing.productId = productId;
    listing.serial = kSerial;
    listing.path = "fuzz-healthy";
    return {listing};
  }

  bool open(const std::string&) override { return true; }

  Answer answer(const uint8_t* request) override {
    Answer answer;
    answer.report[0] = 1;
    answer.report[1] = 10;
    uint8_t* payload = answer.report.data() + 14;
    switch (request[1]) {
      case 27:
        answer.report[5] = inBootLoader ? 2 : 1;
        answer.report[6] = 3;
        answer.report[8] = 7;
        break;
      case 28: payload[0] = inBootLoader ? 1 : 0; break;
      case 24: payload[0] = inBootLoader ? 3 : 7; break;
      case 30: bootModeBootLoader = request[14] != 0; break;
      case 31: inBootLoader = bootModeBootLoader; break;
      case 22: inBootLoader = false; break;
      case 35: std::memcpy(payload, key.data(), key.size()); break;
      default: break;
    }
    return answer;
  }

  int serial(wchar_t* out, size_t maxlen) override {
    if (maxlen == 0) return -1;
    std::wcsncpy(out, kSerial, maxlen);
    out[maxlen - 1] = L'\0';
    return 0;
  }
};

}  // namespace fuzz_box

#endif  // KESTRIN_FUZZ_HEALTHY_BOX_H
