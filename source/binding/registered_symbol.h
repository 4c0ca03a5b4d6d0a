// The module's entries beside the script API (the code table, the trace
// switch) are keyed by symbols of the engine's registry, so that
// Symbol.for(name) finds them whatever the global Symbol has become.
#ifndef KESTRIN_BINDING_REGISTERED_SYMBOL_H
#define KESTRIN_BINDING_REGISTERED_SYMBOL_H

#include <napi.h>

namespace LibKestrin {

inline Napi::Value RegisteredSymbol(Napi::Env env, const char* name) {
  napi_value symbol = nullptr;
  node_api_symbol_for(env, name, NAPI_AUTO_LENGTH, &symbol);
  return Napi::Value(env, symbol);
}

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_REGISTERED_SYMBOL_H
