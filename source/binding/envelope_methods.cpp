// encrypt and decrypt: kept for callers that use them; both answer with the
// empty string and never touch the box or its key.
#include <memory>
#include <string>

#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/interface.h"

namespace LibKestrin {

namespace {

// A text whose copy cannot be had is handed on as the empty one: the answer
// is the empty string either way.
std::string OnlyTextArgument(const Napi::CallbackInfo& info) {
  std::string text;
  if (info.Length() == 1) TextArgument(info, 0, text);
  return text;
}

}  // namespace

Napi::Value KestrinInterface::Encrypt(const Napi::CallbackInfo& info) {
  std::string input = OnlyTextArgument(info);
  std::string output;
  if (device) device->setAnswer(input, output);
  return StringFromBytes(info.Env(), output);
}

Napi::Value KestrinInterface::Decrypt(const Napi::CallbackInfo& info) {
  std::string input = OnlyTextArgument(info);
  std::string output;
  if (device) device->getAnswer(input, output);
  return StringFromBytes(info.Env(), output);
}

}  // namespace LibKestrin
