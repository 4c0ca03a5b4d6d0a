/*
 * Expands the code list in place, so the three macros become straight-line statements sharing
 * name, rows and count: a family start resets them, each code appends a row, and the family end
 * stores the array.
 */
#include "binding/code_table.h"

#include <cstdint>

#include "kestrin/codes.h"

namespace LibKestrin {

namespace {

v8::Local<v8::String> Text(const char* text) { return Nan::New(text).ToLocalChecked(); }

// Freezing is shallow, so rows, arrays and table each pass through here, and only once filled: a
// frozen object takes no further elements.
template <typename T>
v8::Local<T> Frozen(v8::Local<T> object) {
  object->SetIntegrityLevel(Nan::GetCurrentContext(), v8::IntegrityLevel::kFrozen).Check();
  return object;
}

v8::Local<v8::Array> Row(const char* name, int value, const char* meaning) {
  v8::Local<v8::Array> row = Nan::New<v8::Array>(3);
  Nan::Set(row, 0, Text(name));
  Nan::Set(row, 1, Nan::New(value));
  Nan::Set(row, 2, Text(meaning));
  return Frozen(row);
}

}  // namespace

void ExportCodeTable(v8::Local<v8::Object> exports) {
  v8::Local<v8::Object> table = Nan::New<v8::Object>();
  const char* name = nullptr;
  v8::Local<v8::Array> rows;
  uint32_t count = 0;
#define KESTRIN_FAMILY(family, jsName) \
  name = jsName;                       \
  rows = Nan::New<v8::Array>();        \
  count = 0;
// The first code of a family lands at index 0, the next at 1.
#define KESTRIN_CODE(constant, jsName, value, meaning) \
  Nan::Set(rows, count++, Row(jsName, value, meaning));
#define KESTRIN_FAMILY_END(family) Nan::Set(table, Text(name), Frozen(rows));
#include "kestrin/codes.def"
#undef KESTRIN_FAMILY
#undef KESTRIN_CODE
#undef KESTRIN_FAMILY_END
  // The registry symbol is the one a script's Symbol.for finds; a new symbol would match no
  // lookup.
  v8::Local<v8::Symbol> key = v8::Symbol::For(v8::Isolate::GetCurrent(), Text("kestrin.codes"));
  Nan::Set(exports, key, Frozen(table));
}

}  // namespace LibKestrin
