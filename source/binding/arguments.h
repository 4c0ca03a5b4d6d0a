// What every method of KestrinInterface reads its texts with.
#ifndef KESTRIN_BINDING_ARGUMENTS_H
#define KESTRIN_BINDING_ARGUMENTS_H

#include <cstddef>
#include <string>

#include <napi.h>

namespace LibKestrin {

// The UTF-8 text of argument `index` (invalid UTF-16 replaced, zero
// characters kept), written straight into `text` (no second buffer of its
// size). False, with `text` empty, when the argument is no string or memory
// for the copy cannot be had; never throws.
bool TextArgument(const Napi::CallbackInfo& info, std::size_t index, std::string& text);
// The same for any value (a member of an argument object).
bool TextValue(Napi::Env env, Napi::Value value, std::string& text);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ARGUMENTS_H
