#include "binding/answer_worker.h"

namespace LibKestrin {

// A number as the synchronous forms give it (getState answers a double).
v8::Local<v8::Value> ScriptValue(int number) { return Nan::New<v8::Number>(number); }

v8::Local<v8::Value> ScriptValue(bool flag) { return Nan::New(flag); }

v8::Local<v8::Value> ScriptValue(const std::string& text) { return StringFromBytes(text); }

}  // namespace LibKestrin
