#include "binding/answer_worker.h"

namespace LibKestrin {

// A number as the synchronous forms give it (getState answers a double).
Napi::Value ScriptValue(Napi::Env env, int number) { return Napi::Number::New(env, number); }

Napi::Value ScriptValue(Napi::Env env, bool flag) { return Napi::Boolean::New(env, flag); }

Napi::Value ScriptValue(Napi::Env env, const std::string& text) {
  return StringFromBytes(env, text);
}

}  // namespace LibKestrin
