// The debug trace's output (trace_output.cpp).
#ifndef KESTRIN_BINDING_TRACE_OUTPUT_H
#define KESTRIN_BINDING_TRACE_OUTPUT_H

#include <napi.h>

namespace LibKestrin {

// Adds the function that turns the device class's trace on or off to the
// module's exports, under Symbol.for('kestrin.trace').
void InitTrace(Napi::Env env, Napi::Object exports);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_TRACE_OUTPUT_H
