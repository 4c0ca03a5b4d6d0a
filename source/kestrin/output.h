// Script output: the result and live buffers it lands in, the late answer
// an exchange waited out, and the pending result fetch a stop cancels.
// kestrin.h documents each operation.
#ifndef KESTRIN_DEVICE_OUTPUT_H
#define KESTRIN_DEVICE_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "kestrin/box_state.h"
#include "kestrin/protocol.h"
#include "kestrin/result.h"
#include "kestrin/transport.h"

namespace kestrin_device {

class ScriptOutput {
 public:
  static constexpr std::size_t kMaxOutputBytes = std::size_t{16} * 1024 * 1024;

  // The box state tells which buffer a fetch fills (the live one after a
  // live procedure); `released` is the device's own flag: a fetch that
  // failed after it was set met the hand-over, not a lost box.
  ScriptOutput(const BoxState& state, const std::atomic<bool>& released);
  // Wipes both buffers.
  ~ScriptOutput();
  ScriptOutput(const ScriptOutput&) = delete;
  ScriptOutput& operator=(const ScriptOutput&) = delete;

  Result fetch(Transport& transport, bool discard, bool* more = nullptr);
  bool clearBox(Transport& transport);
  // Given to the transport: kept until the next fetch.
  void keepLate(const unsigned char* reply);
  // Sealed under the box's key; the transport tells whether it is the box's.
  std::string takeResult(const Transport& transport, bool* overflowed);
  std::string takeLive(bool keepCutCharacter, bool* overflowed);
  bool full() const;
  void clear();

  class FetchTicket {
   private:
    friend class ScriptOutput;
    std::shared_ptr<bool> cancelled;  // under outputLock
  };
  FetchTicket registerPendingFetch();
  bool isFetchCancelled(const FetchTicket& ticket) const;
  bool withdrawPendingFetch(const FetchTicket& ticket);
  // A stop cancels the fetch registered last, if any.
  void cancelPendingFetch();
  void forgetPendingFetch();

 private:
  void takeLateOutput(std::string& collected);

  const BoxState& state;
  const std::atomic<bool>& released;
  std::shared_ptr<bool> pendingFetch;  // the fetch registered last; under outputLock
  std::string liveOutput;              // under outputLock
  std::string output;                  // under outputLock
  mutable std::mutex outputLock;
  // Held for a whole output fetch, exchanges and store: two fetches whose
  // exchanges interleaved would store the box's output out of order.
  std::mutex fetchLock;
  std::size_t lateOutputLength;  // under outputLock
  // Only one answer is ever owed, and each fetch takes what was kept before
  // its own exchanges can leave another: room for two answers is plenty.
  unsigned char lateOutput[2 * kestrin_protocol::kPayloadSize];  // under outputLock
  bool outputOverflow;                                           // under outputLock
  bool liveOutputOverflow;                                       // under outputLock
};

}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_OUTPUT_H
