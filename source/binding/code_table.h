// The rows of kestrin/codes.def for JavaScript, under a symbol of the
// exports (Symbol.for('kestrin.codes')): lib/codes.js and the promise layer
// read their numbers there instead of keeping copies. A symbol keeps it out
// of the module's names; it is not part of the script API.
#ifndef KESTRIN_BINDING_CODE_TABLE_H
#define KESTRIN_BINDING_CODE_TABLE_H

#include <napi.h>

namespace LibKestrin {

// Sets exports[Symbol.for('kestrin.codes')] to a frozen object: for each
// family its JavaScript name, and under it the frozen rows
// [name, value, meaning] in the order of codes.def.
void ExportCodeTable(Napi::Env env, Napi::Object exports);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_CODE_TABLE_H
