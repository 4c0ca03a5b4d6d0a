// Plaintext that must not outlive its use in freed heap memory: decrypted
// procedures and images, and the script output the device collects. Every
// buffer that held such bytes is wiped before its memory is released.
#ifndef KESTRIN_DEVICE_WIPED_BUFFER_H
#define KESTRIN_DEVICE_WIPED_BUFFER_H

#include <tomcrypt.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrin_detail {

// Zeroes every byte the string's buffer holds, up to its capacity (what an
// earlier, longer content left behind too), and empties it. The buffer
// itself is kept for reuse.
inline void wipeText(std::string& text) {
  // Never empty after the resize: even an empty string has its capacity
  // for the short strings held in the object itself.
  text.resize(text.capacity());
  zeromem(&text[0], text.size());
  text.clear();
}

// Makes room in `text` for `capacity` bytes; when the buffer must grow, the
// old one is wiped before it is let go, instead of being freed with its
// contents. Throws std::bad_alloc (leaving `text` as it was) when the room
// cannot be had.
inline void reserveWiping(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  std::string grown;
  grown.reserve(std::max(capacity, 2 * text.capacity()));
  grown.append(text);
  wipeText(text);
  text.swap(grown);
}

// Appends to `text`, growing it as reserveWiping does.
inline void appendWiping(std::string& text, const char* data, std::size_t length) {
  reserveWiping(text, text.size() + length);
  text.append(data, length);
}

// A few bytes on the stack, wiped when they go out of scope.
template <std::size_t Size>
class WipedBytes {
 public:
  WipedBytes() = default;
  ~WipedBytes() { zeromem(bytes, Size); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  unsigned char* data() { return bytes; }
  std::size_t size() const { return Size; }

 private:
  unsigned char bytes[Size] = {};
};

class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : bytes(size, 0) {}
  ~WipedBuffer() {
    if (!bytes.empty()) zeromem(bytes.data(), bytes.size());
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  unsigned char* data() { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }

 private:
  std::vector<unsigned char> bytes;
};

}  // namespace kestrin_detail

#endif  // KESTRIN_DEVICE_WIPED_BUFFER_H
