// Fetching script output from the box, and the two buffers it lands in.
#include "kestrin/output.h"

#include <algorithm>
#include <cstring>

#include "kestrin/envelope.h"
#include "kestrin/wiped_buffer.h"

namespace {
using namespace kestrin_protocol;
using kestrin_detail::appendWiping;
using kestrin_detail::reserveWiping;
using kestrin_detail::wipeText;

constexpr int kMaxFetchExchanges = 50;

// How many bytes at the end of `text` are the start of a UTF-8 character
// whose remaining bytes have not come yet: a lead byte and the continuation
// bytes that may follow it, fewer than it announces. Anything else (a whole
// character, a stray or invalid byte) counts 0: it decodes the same now as
// it would with the next poll's bytes behind it.
std::size_t cutCharacterLength(const std::string& text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const unsigned char lead = static_cast<unsigned char>(text[size - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length <= back) return 0;
    if (back >= 2) {
      // The second byte's range depends on the lead (no overlong forms,
      // no surrogates, nothing above U+10FFFF).
      const unsigned char second = static_cast<unsigned char>(text[size - back + 1]);
      const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}
}  // namespace

namespace kestrin_device {

ScriptOutput::ScriptOutput(const BoxState& state, const std::atomic<bool>& released)
    : state(state),
      released(released),
      lateOutputLength(0),
      lateOutput{},
      outputOverflow(false),
      liveOutputOverflow(false) {}

ScriptOutput::~ScriptOutput() { clear(); }

Result ScriptOutput::fetch(Transport& transport, bool discard, bool* more) {
  if (more != nullptr) *more = false;
  // Another fetch under way counts as a collision, refused at once like one
  // of the transport's.
  std::unique_lock<std::mutex> fetching(fetchLock, std::try_to_lock);
  if (!fetching.owns_lock()) return Result::collided;
  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kFetchStdOut);

  // Sized for a whole call up front, so it never grows (and never frees a
  // buffer of plaintext unwiped).
  std::string collected;
  collected.reserve(static_cast<std::size_t>(kMaxFetchExchanges) * kPayloadSize +
                    sizeof lateOutput);
  // And room in the buffer the call fills, before the box is asked: what
  // the box hands over is gone from it, so memory that cannot be had must
  // fail the call while nothing has been read yet.
  if (!discard) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::string& buffer = state.liveScript() ? liveOutput : output;
    const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, buffer.size());
    reserveWiping(buffer, buffer.size() + std::min(room, collected.capacity()));
  }
  Result result = Result::ok;
  for (int i = 0; i < kMaxFetchExchanges; ++i) {
    result = transport.exchange(out, in);
    // An earlier fetch's late answer, met before this exchange or by it,
    // comes before anything this one reads.
    takeLateOutput(collected);
    // Let go between the caller's last exchange and this one (its instance
    // connected anew, or closed): the box was not lost, the fetch met the
    // hand-over that released the device, as it would have met it in
    // progress. What the box holds stays there.
    if (result != Result::ok && released) result = Result::collided;
    if (result != Result::ok) break;
    const int count = std::min<int>(in[kOutputCountAt], kPayloadSize);
    collected.append(reinterpret_cast<const char*>(in + kOutputAt), count);
    if (more != nullptr) *more = in[kOutputMoreAt] != 0;
    if (in[kOutputMoreAt] == 0) break;
  }
  if (result != Result::ok && more != nullptr) *more = false;
  zeromem(in, sizeof in);

  // What was read is kept even when a later exchange failed: the box has
  // handed it over and will not send it again. Past the limit it is dropped
  // and the buffer marked, so a box whose output never ends costs no more.
  if (!discard && !collected.empty()) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::string& buffer = state.liveScript() ? liveOutput : output;
    const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, buffer.size());
    if (collected.size() > room) (state.liveScript() ? liveOutputOverflow : outputOverflow) = true;
    appendWiping(buffer, collected.data(), std::min(room, collected.size()));
  }
  wipeText(collected);
  return result;
}

bool ScriptOutput::clearBox(Transport& transport) {
  bool more = false;
  return fetch(transport, true, &more) == Result::ok && !more;
}

void ScriptOutput::keepLate(const unsigned char* reply) {
  std::lock_guard<std::mutex> guard(outputLock);
  const std::size_t count = std::min<std::size_t>(reply[kOutputCountAt], kPayloadSize);
  const std::size_t room = sizeof lateOutput - lateOutputLength;
  // Never short of room (see lateOutput); were it ever, the bytes that do
  // not fit count as dropped at the limit, as with a full buffer.
  if (count > room) (state.liveScript() ? liveOutputOverflow : outputOverflow) = true;
  std::memcpy(lateOutput + lateOutputLength, reply + kOutputAt, std::min(count, room));
  lateOutputLength += std::min(count, room);
}

void ScriptOutput::takeLateOutput(std::string& collected) {
  std::lock_guard<std::mutex> guard(outputLock);
  if (lateOutputLength == 0) return;
  // Within what fetch reserved: no reallocation, nothing left unwiped.
  collected.append(reinterpret_cast<const char*>(lateOutput), lateOutputLength);
  zeromem(lateOutput, sizeof lateOutput);
  lateOutputLength = 0;
}

bool ScriptOutput::full() const {
  std::lock_guard<std::mutex> guard(outputLock);
  return state.liveScript() ? liveOutputOverflow : outputOverflow;
}

std::string ScriptOutput::takeResult(const Transport& transport, bool* overflowed) {
  std::lock_guard<std::mutex> guard(outputLock);
  std::string sealed;
  // Emptied only once sealed, so a failed seal keeps the output for later.
  if (!envelope::seal(transport, state, output, sealed)) return std::string();
  wipeText(output);
  if (overflowed != nullptr) *overflowed = outputOverflow;
  outputOverflow = false;
  return sealed;
}

std::string ScriptOutput::takeLive(bool keepCutCharacter, bool* overflowed) {
  std::lock_guard<std::mutex> guard(outputLock);
  // A character whose last bytes are still on the box stays for the next
  // poll: decoded alone, each half would become a replacement character.
  const std::size_t kept = keepCutCharacter ? cutCharacterLength(liveOutput) : 0;
  std::string taken;
  taken.swap(liveOutput);
  if (kept > 0) {
    appendWiping(liveOutput, taken.data() + taken.size() - kept, kept);
    zeromem(&taken[taken.size() - kept], kept);
    // erase, not resize: GCC 12 at -O3 under C++20 reports resize's growing
    // branch, never taken here, as an overlapping copy (-Wrestrict).
    taken.erase(taken.size() - kept);
  }
  if (overflowed != nullptr) *overflowed = liveOutputOverflow;
  liveOutputOverflow = false;
  return taken;
}

void ScriptOutput::clear() {
  std::lock_guard<std::mutex> guard(outputLock);
  wipeText(output);
  wipeText(liveOutput);
  zeromem(lateOutput, sizeof lateOutput);
  lateOutputLength = 0;
  outputOverflow = false;
  liveOutputOverflow = false;
}

ScriptOutput::FetchTicket ScriptOutput::registerPendingFetch() {
  FetchTicket ticket;
  ticket.cancelled = std::make_shared<bool>(false);
  std::lock_guard<std::mutex> guard(outputLock);
  pendingFetch = ticket.cancelled;
  return ticket;
}

bool ScriptOutput::isFetchCancelled(const FetchTicket& ticket) const {
  std::lock_guard<std::mutex> guard(outputLock);
  return ticket.cancelled != nullptr && *ticket.cancelled;
}

bool ScriptOutput::withdrawPendingFetch(const FetchTicket& ticket) {
  std::lock_guard<std::mutex> guard(outputLock);
  // A later fetch may have registered itself meanwhile; it stays.
  if (ticket.cancelled != nullptr && pendingFetch == ticket.cancelled) pendingFetch.reset();
  return ticket.cancelled != nullptr && *ticket.cancelled;
}

void ScriptOutput::cancelPendingFetch() {
  std::lock_guard<std::mutex> guard(outputLock);
  if (pendingFetch != nullptr) *pendingFetch = true;
}

void ScriptOutput::forgetPendingFetch() { pendingFetch.reset(); }

}  // namespace kestrin_device
