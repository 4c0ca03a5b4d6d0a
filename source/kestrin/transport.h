// The transport of one box: the open HID handle, the guard that lets one
// exchange at a time through, the sequence counter and the answer owed to a
// request whose read gave up. It knows reports, not commands: the device
// class (kestrin.h) builds its operations on it.
#ifndef KESTRIN_DEVICE_TRANSPORT_H
#define KESTRIN_DEVICE_TRANSPORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "kestrin/guard_hold.h"
#include "kestrin/hid_calls.h"
#include "kestrin/result.h"

namespace kestrin_device {

class Transport {
 public:
  // Handed the late answer to an output fetch that an exchange waited out:
  // output the box has handed over and will not send again.
  using LateOutput = void (*)(void* owner, const unsigned char* reply);

  Transport(LateOutput lateOutput, void* owner);
  // Closes the handle: only once no other thread uses the transport.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The values a new transport starts with; not while others use it.
  void reset();

  // One exchange, as kestrin::lowLevelCommunication documents it.
  Result exchange(unsigned char* out, unsigned char* in);

  // Closes the current handle (if any) under the guard and installs `next`.
  // False (and `next` closed) once the transport has been released.
  bool replaceHandle(hid_device* next);
  // Closes the handle for good, after waiting for a running exchange.
  void release();

  // Whether the handle still counts as working: set by a hand-over, cleared
  // by a failed write or read.
  bool connected() const { return connected_; }
  void setConnected(bool value) { connected_ = value; }
  // Counts hand-overs: a verdict on the connection made on the handle of
  // `generation` is stored only while that handle is still the one.
  uint32_t generation() const { return generation_; }
  void recordVerdict(uint32_t generation, bool outcome);

  // The box's serial string, read under the guard as an exchange takes it:
  // false when another exchange holds it (or no handle is open; `text` then
  // untouched).
  bool readSerial(wchar_t* text, std::size_t length);

  unsigned int timeout() const { return timeout_; }
  void setTimeout(unsigned int milliseconds) { timeout_ = milliseconds; }
  // While set, only the priority thread's exchanges get through.
  bool updating() const { return updating_; }
  void setUpdating(bool value) { updating_ = value; }
  void setPriorityThread(bool callingThread);
  // Only meaningful on a quiet transport: the counter belongs to whoever
  // holds the guard.
  uint8_t sequence() const { return sequence_; }

 private:
  GuardHold holdForExchange() { return GuardHold(guard_, claimForExchange()); }
  GuardHold holdForHandover() {
    claimForHandover();
    return GuardHold(guard_, true);
  }
  GuardHold tryHold() {
    return GuardHold(guard_, !guard_.exchange(true, std::memory_order_acquire));
  }
  bool claimForExchange();
  void claimForHandover();

  LateOutput lateOutput_;
  void* owner_;
  hid_device* handle_;  // under the guard
  std::atomic<bool> guard_;
  std::atomic<int> handoversWaiting_;  // claimants of the guard that wait for it
  std::atomic<uint32_t> generation_;   // under the guard
  std::atomic<bool> connected_;
  std::atomic<bool> released_;  // under the guard
  std::atomic<unsigned int> timeout_;
  std::atomic<bool> updating_;
  std::atomic<std::thread::id> priorityThread_;
  uint8_t sequence_;  // only while the guard is held
  // Only while the guard is held: a request went unanswered within the read
  // time-out, so its answer may still come (replyOwed_); the last wait for
  // such an answer saw none (boxSilent_).
  bool replyOwed_;
  bool boxSilent_;
  unsigned char owedCommand_;  // the command of the request whose answer is owed
};

}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_TRANSPORT_H
