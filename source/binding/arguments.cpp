// Reading script arguments.
#include "binding/arguments.h"

#include "binding/async_frame.h"

namespace LibKestrin {

namespace {

// Throws std::bad_alloc when the memory for the copy cannot be had.
std::string TextOf(v8::Local<v8::String> string) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  std::string text(static_cast<size_t>(string->Utf8Length(isolate)), '\0');
  if (!text.empty()) {
    const int written =
        string->WriteUtf8(isolate, &text[0], static_cast<int>(text.size()), nullptr,
                          v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
    text.resize(static_cast<size_t>(written));
  }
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
