// What a device object knows of its box between exchanges: the status
// cache, the key, the box type and the lock and script flags. Each is read
// and written whole from any thread; none of it asks the box anything.
#ifndef KESTRIN_DEVICE_BOX_STATE_H
#define KESTRIN_DEVICE_BOX_STATE_H

#include <atomic>
#include <cstdint>

#include "kestrin/codes.h"
#include "kestrin/protocol.h"

namespace kestrin_device {

// The cached status, always read and written as one whole.
struct StatusCache {
  bool known = false;
  int32_t bootState = kestrin_codes::version::kUnknown;
  int32_t bootLoaderVersion = kestrin_codes::version::kUnknown;
  int32_t firmwareVersion = kestrin_codes::version::kUnknown;
  // A restart was asked for after the reply it holds: the box may run
  // another program now. Cleared by the next status reply.
  bool stale = false;
};

class BoxState {
 public:
  BoxState();
  // Wipes the key.
  ~BoxState();
  BoxState(const BoxState&) = delete;
  BoxState& operator=(const BoxState&) = delete;

  // The values a new object starts with, the key kept; not while others
  // use the object.
  void reset();

  void storeStatus(const StatusCache& status);
  void markStatusStale();
  StatusCache statusCache() const;

  // The box's key, from a key fetch: without it no envelope is opened or
  // sealed (the all-zero key is no secret). Stored before any envelope work
  // of the object begins.
  void storeKey(const unsigned char* key);
  bool hasKey() const { return keyFetched_; }
  const unsigned char* key() const { return key_; }

  int32_t boxType() const { return boxType_; }
  void setBoxType(int32_t type) { boxType_ = type; }
  // A procedure or update of this object runs or awaits collection.
  bool locked() const { return locked_; }
  void setLocked(bool value) { locked_ = value; }
  // The last procedure uploaded was a live one.
  bool liveScript() const { return liveScript_; }
  void setLiveScript(bool value) { liveScript_ = value; }
  // A stop of the running script is under way.
  bool terminating() const { return terminating_; }
  void setTerminating(bool value) { terminating_ = value; }

 private:
  std::atomic<uint64_t> statusWord_;  // the status cache, packed
  std::atomic<int32_t> boxType_;
  unsigned char key_[kestrin_protocol::kKeySize];
  std::atomic<bool> keyFetched_;
  std::atomic<bool> locked_;
  std::atomic<bool> liveScript_;
  std::atomic<bool> terminating_;
};

}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_BOX_STATE_H
