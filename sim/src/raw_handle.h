// A bare hidapi handle for JavaScript: raw reports to and from a virtual box
// through the very C API the addon uses, for tests and examples of the box.
#ifndef KESTRIN_SIM_RAW_HANDLE_H
#define KESTRIN_SIM_RAW_HANDLE_H

#include <napi.h>

namespace sim_control {

// The class of the handles, made once per context.
Napi::Function rawHandleClass(Napi::Env env);

// rawOpen(path) -> handle | null, a handle made with that context's class.
Napi::Value rawOpen(const Napi::CallbackInfo& info, Napi::Function rawHandleClass);

}  // namespace sim_control

#endif  // KESTRIN_SIM_RAW_HANDLE_H
