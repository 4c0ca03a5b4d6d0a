// What a device operation that asks the box tells of its outcome: one type
// for the transport and every operation built on it. The binding turns it
// into the public numbers (source/binding/public_codes.cpp); callers never
// see it.
#ifndef KESTRIN_DEVICE_RESULT_H
#define KESTRIN_DEVICE_RESULT_H

namespace kestrin_device {

enum class Result {
  ok,            // done: the box answered with its OK status
  collided,      // met another exchange (or fetch) under way, a hand-over,
                 // or the call's deadline: nothing was sent, the box is not judged
  noAnswer,      // a write or read failed, moved a short report or timed out
  refused,       // the box answered with another status than OK
  notConnected,  // no open box to ask
  badEnvelope,   // the envelope (procedure or image) did not open
  badLength,     // a size the operation cannot take (checked before anything is sent)
  failed,        // a step of a sequence (mode switch, transfer, reconnection) failed
};

constexpr const char* resultName(Result result) {
  switch (result) {
    case Result::ok: return "ok";
    case Result::collided: return "collided";
    case Result::noAnswer: return "no answer";
    case Result::refused: return "refused";
    case Result::notConnected: return "not connected";
    case Result::badEnvelope: return "bad envelope";
    case Result::badLength: return "bad length";
    case Result::failed: return "failed";
  }
  return "unknown";
}

}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_RESULT_H
