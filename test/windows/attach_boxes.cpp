// The device code's HID calls in the Windows native tests: the virtual
// box's, attached before any test runs (on Linux the allocation-failure
// tests, left out here, attach them behind their pause).
#include "kestrin/hid_calls.h"
#include "sim.h"

namespace {
const bool attached = kestrin_io::attach(&sim::attachment());
}  // namespace
