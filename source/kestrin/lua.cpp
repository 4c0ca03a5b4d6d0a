// Uploading a procedure to the box, which runs it after the last chunk.
#include "kestrin/kestrin.h"

#include <cstdint>
#include <cstring>

#include "kestrin/wiped_buffer.h"

namespace {
using namespace kestrin_protocol;

}  // namespace

// True as soon as one chunk fails: the result reports a failure.
bool kestrin::runLua(const unsigned char* script, uint32_t length, bool* transportBusy) {
  if (script == nullptr) return length > 0;  // nothing to send is no success
  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kRunLua);

  // The request is reused from chunk to chunk: behind a short last chunk the
  // box finds the previous chunk's bytes and goes by the total length.
  uint32_t index = 0;
  for (uint64_t offset = 0; offset < length; offset += kChunkSize, ++index) {
    const bool last = offset + kChunkSize >= length;
    const size_t count = last ? length - offset : kChunkSize;
    std::memcpy(out + kChunkAt, script + offset, count);
    out[kChunkFlagsAt] =
        static_cast<unsigned char>((last ? kLastChunk : 0) | (index == 0 ? kFirstChunk : 0));
    putLe32(out + kScriptLengthAt, length);
    putLe32(out + kChunkIndexAt, index);
    if (!lowLevelCommunication(out, in, transportBusy)) return true;
  }
  return false;
}

bool kestrin::processProcedure(const std::string& envelope, bool live, bool* transportBusy) {
  liveScript = live;
  // Counted from the text before anything is allocated: the buffer holds
  // exactly the plaintext, and a script longer than the upload's 32-bit
  // length field could carry is refused as one that does not open.
  uint64_t plainLength = 0;
  if (!envelopePlainLength(envelope, &plainLength) || plainLength > UINT32_MAX) {
    return false;
  }
  // The procedure travels encrypted for a reason: the plain copy is wiped.
  kestrin_detail::WipedBuffer plain(static_cast<std::size_t>(plainLength));
  unsigned int length = static_cast<unsigned int>(plain.size());
  if (!aesDecrypt(envelope, plain.data(), &length)) return false;
  clearOutputBuffers();
  return !runLua(plain.data(), length, transportBusy);
}

// Published, but nothing here calls them (kestrin.h); the box is not asked.
void kestrin::flashLua(const unsigned char* script, uint32_t length) {
  (void)script;
  (void)length;
}

bool kestrin::setLuaAutoRunStatus(bool enable) {
  (void)enable;
  return false;
}
