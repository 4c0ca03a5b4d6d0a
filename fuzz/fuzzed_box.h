// A box whose every answer comes from the fuzzer's input: listings, whether
// a path opens, each reply's fate (lost, late, short, refused, a HID error,
// stray reports ahead of it) and any bytes of it, serial strings. Once the
// input is used up it behaves as the healthy box, so every run ends.
#ifndef KESTRIN_FUZZ_FUZZED_BOX_H
#define KESTRIN_FUZZ_FUZZED_BOX_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "healthy_box.h"

namespace fuzz_box {

class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool empty() const { return position >= size; }
  uint8_t next() { return empty() ? 0 : data[position++]; }
  uint16_t u16() { return static_cast<uint16_t>(next() | (next() << 8)); }
  std::string bytes(size_t count) {
    std::string taken;
    while (taken.size() < count && !empty()) taken += static_cast<char>(next());
    return taken;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
};

class FuzzedBox : public HealthyBox {
 public:
  explicit FuzzedBox(ByteSource& input) : input(input) {}

  std::vector<Listing> enumerate(unsigned short vendorId, unsigned short productId) override {
    if (input.empty()) return HealthyBox::enumerate(vendorId, productId);
    std::vector<Listing> listings;
    const int count = input.next() % 4;
    for (int i = 0; i < count; ++i) {
      Listing listing;
      const uint8_t kind = input.next();
      // Now and then a record of identifiers the host did not ask for.
      listing.vendorId = kind & 0x80 ? 0x1234 : vendorId;
      listing.productId = kind & 0x80 ? 0x5678 : productId;
      listing.path = "fuzz-" + std::to_string(++paths);
      switch (kind % 5) {
        case 0: listing.hasSerial = false; break;
        case 1: listing.serial = kSerial; break;
        case 2: listing.serial = std::wstring(kSerial) + L"X" + wideText(input.next() % 8); break;
        case 3: listing.serial = std::wstring(kSerial).substr(0, input.next() % 13); break;
        default: listing.serial = wideText(input.next() % 20); break;
      }
      listings.push_back(listing);
    }
    return listings;
  }

  bool open(const std::string& path) override {
    return input.empty() || input.next() % 5 != 0 || path == "fuzz-healthy";
  }

  Answer answer(const uint8_t* request) override {
    if (input.empty()) return HealthyBox::answer(request);
    Answer answer = HealthyBox::answer(request);
    const uint8_t fate = input.next();
    switch (fate % 16) {
      case 0: answer.kind = Answer::kSilent; return answer;
      case 1: answer.kind = Answer::kLate; break;
      case 2: answer.kind = Answer::kHidError; return answer;
      case 3:
        answer.kind = Answer::kShort;
        answer.shortLength = input.next() % 64;
        break;
      case 4: answer.writeResult = input.next() % 64; return answer;
      case 5: answer.writeResult = -1; return answer;
      case 6: answer.strayReports = input.next() % 40; break;
      default: break;
    }
    const uint8_t status = input.next();
    if (status >= 0xE0) answer.report[1] = static_cast<uint8_t>(status - 0xE0 + 3);
    for (int edits = input.next() % 6; edits > 0; --edits) {
      const int at = 2 + input.next() % 62;
      answer.report[at] = input.next();
    }
    return answer;
  }

  int serial(wchar_t* out, size_t maxlen) override {
    if (input.empty()) return HealthyBox::serial(out, maxlen);
    const uint8_t kind = input.next();
    if (kind % 4 == 0) return -1;
    if (maxlen == 0) return 0;
    const std::wstring text = kind % 4 == 1 ? std::wstring(kSerial) : wideText(kind % 32);
    const size_t copied = text.size() < maxlen - 1 ? text.size() : maxlen - 1;
    std::wmemcpy(out, text.data(), copied);
    out[copied] = L'\0';
    return 0;
  }

 private:
  // Characters of any width the fuzzer likes, none of them a terminator.
  std::wstring wideText(size_t length) {
    std::wstring text;
    for (size_t i = 0; i < length; ++i) {
      const uint16_t value = input.u16();
      text += static_cast<wchar_t>(value == 0 ? 'A' : value);
    }
    return text;
  }

  ByteSource& input;
  int paths = 0;
};

}  // namespace fuzz_box

#endif  // KESTRIN_FUZZ_FUZZED_BOX_H
