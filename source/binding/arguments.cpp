// Reading script arguments.
#include "binding/arguments.h"

#include "binding/async_frame.h"
#include "binding/v8_compat.h"

namespace LibKestrin {

namespace {

// Throws std::bad_alloc when the memory for the copy cannot be had.
std::string TextOf(v8::Local<v8::String> string) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  std::string text(v8_compat::Utf8Length(isolate, string), '\0');
  if (!text.empty()) text.resize(v8_compat::WriteUtf8(isolate, string, &text[0], text.size()));
  return text;
}

}  // namespace

bool TextArgument(const Nan::FunctionCallbackInfo<v8::Value>& info, int index, std::string& text) {
  text.clear();
  if (index >= info.Length() || !info[index]->IsString()) return false;
  bool copied = false;
  RunGuarded(
      [&] {
        text = TextOf(info[index].As<v8::String>());
        copied = true;
      },
      [&] { text.clear(); });
  return copied;
}

}  // namespace LibKestrin
