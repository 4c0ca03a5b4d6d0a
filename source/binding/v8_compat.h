// What differs between the V8 versions of the Node lines the addon builds
// for, in one place. Everything else uses one form on every line.
#ifndef KESTRIN_BINDING_V8_COMPAT_H
#define KESTRIN_BINDING_V8_COMPAT_H

#include <nan.h>

#include <cstddef>

namespace LibKestrin {
namespace v8_compat {

// V8 13.4 (Node 24) brought the size_t forms of the UTF-8 length and write;
// the int forms are deprecated there and gone from V8 14 (Node 26).
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 4)

inline std::size_t Utf8Length(v8::Isolate* isolate, v8::Local<v8::String> string) {
  return string->Utf8LengthV2(isolate);
}

// Writes at most `capacity` bytes, no terminator, invalid UTF-16 as U+FFFD;
// returns the bytes written.
inline std::size_t WriteUtf8(v8::Isolate* isolate, v8::Local<v8::String> string, char* buffer,
                             std::size_t capacity) {
  return string->WriteUtf8V2(isolate, buffer, capacity,
                             v8::String::WriteFlags::kReplaceInvalidUtf8);
}

#else

inline std::size_t Utf8Length(v8::Isolate* isolate, v8::Local<v8::String> string) {
  return static_cast<std::size_t>(string->Utf8Length(isolate));
}

inline std::size_t WriteUtf8(v8::Isolate* isolate, v8::Local<v8::String> string, char* buffer,
                             std::size_t capacity) {
  return static_cast<std::size_t>(
      string->WriteUtf8(isolate, buffer, static_cast<int>(capacity), nullptr,
                        v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8));
}

#endif

}  // namespace v8_compat
}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_V8_COMPAT_H
