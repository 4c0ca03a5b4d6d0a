// What every method of KestrinInterface reads its arguments with: the device
// behind the receiver is KestrinInterface::DeviceOf (interface.h); texts
// come through here.
#ifndef KESTRIN_BINDING_ARGUMENTS_H
#define KESTRIN_BINDING_ARGUMENTS_H

#include <string>

#include <nan.h>

namespace LibKestrin {

// The UTF-8 text of argument `index` (invalid UTF-16 replaced, zero
// characters kept), written straight into `text` (no second buffer of its
// size). False, with `text` empty, when the argument is no string or memory
// for the copy cannot be had; never throws.
bool TextArgument(const Nan::FunctionCallbackInfo<v8::Value>& info, int index, std::string& text);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ARGUMENTS_H
