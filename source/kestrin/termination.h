// Stopping a running script; kestrin::terminateLua documents it.
#ifndef KESTRIN_DEVICE_TERMINATION_H
#define KESTRIN_DEVICE_TERMINATION_H

#include "kestrin/box_state.h"
#include "kestrin/output.h"
#include "kestrin/transport.h"

namespace kestrin_device {
namespace termination {

// What a stop's retries and polls sleep at most.
constexpr unsigned int kSleepsMs = (21 + 12) * 100;

bool stopScript(Transport& transport, BoxState& state, ScriptOutput& output);

}  // namespace termination
}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_TERMINATION_H
