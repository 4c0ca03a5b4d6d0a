// The box's state as the device object keeps it (box_state.h).
#include "kestrin/box_state.h"

#include <tomcrypt.h>

#include <cstring>

namespace kestrin_device {

namespace {
// The cache is one 64-bit word so that a reader on another thread always gets
// the three values of one status reply: each value (-1..255) is kept plus one
// in its own 16 bits, the known bit above them. Zero: nothing known.
constexpr uint64_t kKnownBit = uint64_t{1} << 48;
constexpr uint64_t kStaleBit = uint64_t{1} << 49;

uint64_t packField(int32_t value, int shift) {
  return (static_cast<uint64_t>(value + 1) & 0xFFFF) << shift;
}

int32_t unpackField(uint64_t word, int shift) {
  return static_cast<int32_t>((word >> shift) & 0xFFFF) - 1;
}
}  // namespace

BoxState::BoxState()
    : statusWord_(0),
      boxType_(0),
      key_{},
      keyFetched_(false),
      locked_(false),
      liveScript_(false),
      terminating_(false) {}

BoxState::~BoxState() { zeromem(key_, sizeof key_); }

void BoxState::reset() {
  storeStatus(StatusCache{});
  boxType_ = 0;
  locked_ = false;
  liveScript_ = false;
  terminating_ = false;
}

void BoxState::storeStatus(const StatusCache& status) {
  uint64_t word = packField(status.bootState, 0) | packField(status.bootLoaderVersion, 16) |
                  packField(status.firmwareVersion, 32);
  if (status.known) word |= kKnownBit;
  if (status.stale) word |= kStaleBit;
  statusWord_.store(word);
}

void BoxState::markStatusStale() { statusWord_.fetch_or(kStaleBit); }

StatusCache BoxState::statusCache() const {
  const uint64_t word = statusWord_.load();
  return StatusCache{(word & kKnownBit) != 0, unpackField(word, 0), unpackField(word, 16),
                     unpackField(word, 32), (word & kStaleBit) != 0};
}

void BoxState::storeKey(const unsigned char* key) {
  std::memcpy(key_, key, sizeof key_);
  keyFetched_ = true;
}

}  // namespace kestrin_device
