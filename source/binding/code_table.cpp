#include "binding/code_table.h"

#include <cstdint>

#include "binding/registered_symbol.h"
#include "kestrin/codes.h"

namespace LibKestrin {

namespace {

template <typename T>
T Frozen(Napi::Env env, T object) {
  napi_object_freeze(env, object);
  return object;
}

Napi::Array Row(Napi::Env env, const char* name, int value, const char* meaning) {
  Napi::Array row = Napi::Array::New(env, 3);
  row.Set(0U, Napi::String::New(env, name));
  row.Set(1U, Napi::Number::New(env, value));
  row.Set(2U, Napi::String::New(env, meaning));
  return Frozen(env, row);
}

}  // namespace

void ExportCodeTable(Napi::Env env, Napi::Object exports) {
  Napi::Object table = Napi::Object::New(env);
  const char* name = nullptr;
  Napi::Array rows;
  uint32_t count = 0;
#define KESTRIN_FAMILY(family, jsName) \
  name = jsName;                       \
  rows = Napi::Array::New(env);        \
  count = 0;
#define KESTRIN_CODE(constant, jsName, value, meaning) \
  rows.Set(count++, Row(env, jsName, value, meaning));
#define KESTRIN_FAMILY_END(family) table.Set(name, Frozen(env, rows));
#include "kestrin/codes.def"
#undef KESTRIN_FAMILY
#undef KESTRIN_CODE
#undef KESTRIN_FAMILY_END
  exports.Set(RegisteredSymbol(env, "kestrin.codes"), Frozen(env, table));
}

}  // namespace LibKestrin
