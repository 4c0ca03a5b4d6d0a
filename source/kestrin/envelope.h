// Envelopes: pure computations on envelope texts and the box's key in the
// box state; they ask nothing of the box and never block. kestrin.h
// documents each.
#ifndef KESTRIN_DEVICE_ENVELOPE_H
#define KESTRIN_DEVICE_ENVELOPE_H

#include <cstdint>
#include <string>

#include "kestrin/box_state.h"
#include "kestrin/transport.h"

namespace kestrin_device {
namespace envelope {

uint64_t estimatedSize(uint64_t n);
bool plainLength(const std::string& envelope, uint64_t* length);
// The transport is asked only whether its handle still counts as working:
// the key belongs to the box it connects.
bool open(const Transport& transport, const BoxState& state, const std::string& envelope,
          unsigned char* out, unsigned int* length);
bool seal(const Transport& transport, const BoxState& state, const std::string& plain,
          std::string& envelope);

}  // namespace envelope
}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_ENVELOPE_H
