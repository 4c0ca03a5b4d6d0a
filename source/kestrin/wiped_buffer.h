// A zero-filled byte buffer that is wiped before its memory is released.
//
// Decrypted images pass through such buffers on their way into the flash;
// wiping them keeps plaintext out of freed heap memory.
#ifndef KESTRIN_DEVICE_WIPED_BUFFER_H
#define KESTRIN_DEVICE_WIPED_BUFFER_H

#include <tomcrypt.h>

#include <cstddef>
#include <vector>

namespace kestrin_detail {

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
