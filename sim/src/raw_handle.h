// A bare hidapi handle for JavaScript: raw reports to and from a virtual box
// through the very C API the addon uses, for tests and examples of the box.
#ifndef KESTRIN_SIM_RAW_HANDLE_H
#define KESTRIN_SIM_RAW_HANDLE_H

#include <nan.h>

namespace sim_control {

// The function rawOpen(path) -> handle | null, bound to this context.
v8::Local<v8::Function> rawOpenFunction();

}  // namespace sim_control

#endif  // KESTRIN_SIM_RAW_HANDLE_H
