// The shared frame of asynchronous results: resource names, the callback
// invocation and the error text handed to callbacks.
#include "binding/async_frame.h"

#include "binding/work_queue.h"

namespace LibKestrin {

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

void InvokeInAsyncContext(const Nan::Callback& callback, const char* resourceName, int argc,
                          v8::Local<v8::Value> argv[]) {
  if (callback.IsEmpty()) return;
  // One resource per invocation: opened here, closed when it goes out of
  // scope right after the call has returned.
  Nan::AsyncResource resource(resourceName);
  resource.runInAsyncScope(Nan::GetCurrentContext()->Global(), callback.GetFunction(), argc, argv);
}

void QueueWorkerOf(v8::Local<v8::Object> receiver, Nan::AsyncWorker* worker) {
  // The worker's own persistent object holds it; the worker's destruction,
  // after its callback, lets go.
  worker->SaveToPersistent("receiver", receiver);
  QueueOnAddonThread(worker);
}

v8::Local<v8::String> StringFromBytes(const std::string& bytes) {
  // Explicit length: zero bytes inside the text are kept. A text beyond the
  // engine's string limit cannot be made; hand over the empty string then.
  Nan::MaybeLocal<v8::String> text =
      bytes.size() <= static_cast<size_t>(v8::String::kMaxLength)
          ? Nan::New<v8::String>(bytes.data(), static_cast<int>(bytes.size()))
          : Nan::MaybeLocal<v8::String>();
  if (text.IsEmpty()) return Nan::EmptyString();
  return text.ToLocalChecked();
}

std::string ErrorText(const std::string& message) {
  return "libkestrin_error:{\"type\":\"error\",\"message\":\"" + message + "\"\n}";
}

}  // namespace LibKestrin
