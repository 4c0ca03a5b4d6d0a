// Program images as the box recognises them in its flash areas.
//
// Header (16 bytes): "KBIM", version, three zero bytes, total image length
// (u32 LE, header included), CRC-32 of the bytes from 16 to the total length
// (u32 LE). Anything behind the image in the area (erased flash, zero padding
// of the last block, bytes of an older image) is ignored.
#include <tomcrypt.h>

#include <algorithm>
#include <cstring>

#include "kestrin/protocol.h"
#include "sim.h"

namespace sim {
namespace {

const uint8_t kMagic[4] = {'K', 'B', 'I', 'M'};

using kestrin_protocol::getLe32;
using kestrin_protocol::putLe32;

uint32_t bodyCrc(const uint8_t* body, size_t length) {
  crc32_state st;
  crc32_init(&st);
  crc32_update(&st, body, length);
  uint8_t out[4];
  crc32_finish(&st, out, sizeof out);  // most significant byte first
  return uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 8 | out[3];
}

}  // namespace

std::vector<uint8_t> image(int version, size_t size) {
  size = std::max(size, kImageHeaderSize);
  std::vector<uint8_t> img(size);
  // Deterministic filler that differs per version and never repeats within a block.
  uint32_t x = 0x9E3779B9u ^ uint32_t(version & 0xFF) * 0x01000193u;
  for (size_t i = kImageHeaderSize; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    img[i] = uint8_t(x >> 24);
  }
  std::memcpy(img.data(), kMagic, 4);
  img[4] = uint8_t(version);
  putLe32(&img[8], uint32_t(size));
  putLe32(&img[12], bodyCrc(img.data() + kImageHeaderSize, size - kImageHeaderSize));
  return img;
}

int imageVersion(const uint8_t* area, size_t size) {
  if (size < kImageHeaderSize || std::memcmp(area, kMagic, 4) != 0) return -1;
  if (area[5] || area[6] || area[7]) return -1;
  uint32_t length = getLe32(area + 8);
  if (length < kImageHeaderSize || length > size) return -1;
  if (bodyCrc(area + kImageHeaderSize, length - kImageHeaderSize) != getLe32(area + 12)) return -1;
  return area[4];
}

}  // namespace sim
