// Failures of the hidapi calls themselves and of a box's Lua allocator,
// injected by the process's tests (sim::inject): the calls the drop-in and
// the script runner make ask here whether this one fails.
#ifndef KESTRIN_SIM_INJECTION_H
#define KESTRIN_SIM_INJECTION_H

#include "sim.h"

namespace sim {
namespace detail {

// Counts the call and says whether it fails.
bool injectedFailure(Call call);

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_INJECTION_H
