// Uploading a procedure to the box, which runs it after the last chunk.
#include "kestrin/upload.h"

#include <cstring>

#include "kestrin/envelope.h"
#include "kestrin/protocol.h"
#include "kestrin/wiped_buffer.h"

namespace kestrin_device {
namespace upload {
namespace {
using namespace kestrin_protocol;
}  // namespace

Result sendScript(Transport& transport, const unsigned char* script, uint32_t length) {
  if (script == nullptr) return length > 0 ? Result::badLength : Result::ok;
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
    const Result result = transport.exchange(out, in);
    if (result != Result::ok) return result;
  }
  return Result::ok;
}

Result procedure(Transport& transport, BoxState& state, ScriptOutput& output,
                 const std::string& envelope, bool live) {
  state.setLiveScript(live);
  // Counted from the text before anything is allocated: the buffer holds
  // exactly the plaintext, and a script longer than the upload's 32-bit
  // length field could carry is refused as one that does not open.
  uint64_t plainLength = 0;
  if (!envelope::plainLength(envelope, &plainLength) || plainLength > UINT32_MAX) {
    return Result::badEnvelope;
  }
  // The procedure travels encrypted for a reason: the plain copy is wiped.
  kestrin_detail::WipedBuffer plain(static_cast<std::size_t>(plainLength));
  unsigned int length = static_cast<unsigned int>(plain.size());
  if (!envelope::open(transport, state, envelope, plain.data(), &length)) {
    return Result::badEnvelope;
  }
  output.clear();
  return sendScript(transport, plain.data(), length);
}

}  // namespace upload
}  // namespace kestrin_device
