// Reading script arguments.
#include "binding/arguments.h"

#include "binding/async_frame.h"

namespace LibKestrin {

bool TextArgument(const Napi::CallbackInfo& info, std::size_t index, std::string& text) {
  text.clear();
  if (index >= info.Length()) return false;
  return TextValue(info.Env(), info[index], text);
}

bool TextValue(Napi::Env env, Napi::Value value, std::string& text) {
  text.clear();
  if (value.IsEmpty() || !value.IsString()) return false;
  bool copied = false;
  // Node-API writes the text as UTF-8 with invalid UTF-16 replaced, zero
  // characters kept, straight into `text` (its length asked first).
  RunGuarded(
      [&] {
        text = value.As<Napi::String>().Utf8Value();
        copied = true;
      },
      [&] { text.clear(); });
  if (env.IsExceptionPending()) {
    env.GetAndClearPendingException();
    text.clear();
    copied = false;
  }
  return copied;
}

}  // namespace LibKestrin
