// The promise layer's internal interface on the script objects of
// KestrinInterface (core_methods.cpp): typed values in and out, every wait
// and exchange on the addon's threads. Reached only through the module's
// entry keyed Symbol.for('kestrin.core'), never through the class or the
// module's public names; the callback API stays as it is beside it.
#ifndef KESTRIN_BINDING_CORE_H
#define KESTRIN_BINDING_CORE_H

#include <vector>

#include <napi.h>

#include "kestrin/kestrin.h"

namespace LibKestrin {

// getState's answer for `device` (may be null): a state:: code. Asks the box
// (status_methods.cpp); any thread.
int StateCode(kestrin* device);

// getFirmwareVersion's two numbers, the bootloader's first.
struct BoxVersions {
  int bootLoader = kestrin_codes::version::kUnknown;
  int firmware = kestrin_codes::version::kUnknown;
};
BoxVersions VersionsOf(kestrin* device);

// A listing, as the core hands it to script.
struct BoxListing {
  std::vector<kestrin::ListedBox> boxes{};
};

// The script values of the core's answers (on the loop thread).
Napi::Value ScriptValue(Napi::Env env, const BoxVersions& versions);
Napi::Value ScriptValue(Napi::Env env, const BoxListing& listing);

// Sets exports[Symbol.for('kestrin.core')].
void InitCore(Napi::Env env, Napi::Object exports);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_CORE_H
