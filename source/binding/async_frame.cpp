// The shared frame of asynchronous results: resource names, the callback
// invocation, the script probe and the error text handed to callbacks.
#include "binding/async_frame.h"

#include <cstddef>

namespace LibKestrin {

// The type name observers have always seen for a worker, from queueing to
// destruction; applications' async_hooks filters may rely on it.
const char kWorkerResource[] = "nan:AsyncWorker";
const char kProcessProcedureResource[] = "quorvane:libkestrin-process-procedure-resource";
const char kLuaStateResource[] = "quorvane:libkestrin-lua-state-resource";
const char kLuaLiveStateResource[] = "quorvane:libkestrin-lua-live-state-resource";
const char kFirmwareUpdateResource[] = "quorvane:libkestrin-firmware-update-resource";
const char kFirmwareUpdateProgressResource[] =
    "quorvane:libkestrin-firmware-update-progress-resource";
const char kTerminateLuaResource[] = "quorvane:libkestrin-terminate-lua-resource";
const char kStateResource[] = "quorvane:libkestrin-state-resource";
const char kFirmwareVersionResource[] = "quorvane:libkestrin-firmware-version-resource";
const char kBoxListResource[] = "quorvane:libkestrin-box-list-resource";
const char kConnectBoxResource[] = "quorvane:libkestrin-connect-box-resource";
const char kCloseResource[] = "quorvane:libkestrin-close-resource";
const char kInterfaceProcessProcedureResource[] =
    "quorvane:libkestrin-interface-process-procedure-resource";
const char kInterfaceEncryptResource[] = "quorvane:libkestrin-interface-encrypt-resource";

void InvokeInAsyncContext(Napi::Env env, Napi::Function callback, const char* resourceName,
                          std::initializer_list<napi_value> args, CalledFrom from) {
  if (callback.IsEmpty()) return;
  // One resource per invocation: opened here, closed when it goes out of
  // scope right after the call has returned.
  Napi::AsyncContext resource(env, resourceName);
  callback.MakeCallback(env.Global(), args, resource);
  if (from == CalledFrom::kLoop && env.IsExceptionPending()) {
    // An exception of the callback is the application's: reported as any
    // uncaught one, not swallowed here.
    Napi::Error thrown = env.GetAndClearPendingException();
    napi_fatal_exception(env, thrown.Value());
  }
}

void ScriptProbe::make(Napi::Env env) {
  if (!probe.IsEmpty()) return;
  Napi::HandleScope scope(env);
  napi_value source = nullptr;
  napi_value made = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_create_string_utf8(env, "(function () {})", NAPI_AUTO_LENGTH, &source) == napi_ok &&
      napi_run_script(env, source, &made) == napi_ok && napi_typeof(env, made, &type) == napi_ok &&
      type == napi_function)
    probe = Napi::Persistent(Napi::Function(env, made));
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
}

bool ScriptProbe::runs(Napi::Env env) {
  if (probe.IsEmpty()) return true;
  Napi::HandleScope scope(env);
  napi_value result = nullptr;
  const bool called =
      napi_call_function(env, env.Global(), probe.Value(), 0, nullptr, &result) == napi_ok;
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  return called;
}

namespace {
// V8's limit on a string's length on 64-bit builds, (1 << 29) - 24 units:
// bytes of UTF-8 never make more units than there are bytes.
constexpr std::size_t kMaxStringLength = (std::size_t{1} << 29) - 24;
}  // namespace

Napi::String StringFromBytes(Napi::Env env, const std::string& bytes) {
  // Explicit length: zero bytes inside the text are kept. A text beyond the
  // engine's string limit cannot be made (the engine would throw, past the
  // reach of Node-API's error state); hand over the empty string then.
  napi_value text = nullptr;
  if (bytes.size() <= kMaxStringLength &&
      napi_create_string_utf8(env, bytes.data(), bytes.size(), &text) == napi_ok)
    return Napi::String(env, text);
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  return Napi::String::New(env, "");
}

std::string ErrorText(const std::string& message) {
  return "libkestrin_error:{\"type\":\"error\",\"message\":\"" + message + "\"\n}";
}

}  // namespace LibKestrin
