// Fetching the box's key into the box state; kestrin::initCryptKey
// documents it.
#ifndef KESTRIN_DEVICE_KEY_H
#define KESTRIN_DEVICE_KEY_H

#include "kestrin/box_state.h"
#include "kestrin/output.h"
#include "kestrin/transport.h"

namespace kestrin_device {
namespace key {

// A running script is stopped first, its output dropped.
bool fetch(Transport& transport, BoxState& state, ScriptOutput& output);

}  // namespace key
}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_KEY_H
