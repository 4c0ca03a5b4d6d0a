// What the workers and the two synchronous callbacks share: the names of
// the asynchronous resources, how a callback is invoked inside one, and the
// text form of errors handed to callbacks.
#ifndef KESTRIN_BINDING_ASYNC_FRAME_H
#define KESTRIN_BINDING_ASYNC_FRAME_H

#include <exception>
#include <string>

#include <nan.h>

namespace LibKestrin {

extern const char kProcessProcedureResource[];           // ProcessProcedureWorker
extern const char kLuaStateResource[];                   // LuaOutputWorker
extern const char kLuaLiveStateResource[];               // LiveOutputWorker
extern const char kFirmwareUpdateResource[];             // FirmwareUpdateWorker
extern const char kFirmwareUpdateProgressResource[];     // its progress function
extern const char kTerminateLuaResource[];               // terminateLua(callback)
extern const char kStateResource[];                      // getState(callback)
extern const char kFirmwareVersionResource[];            // getFirmwareVersion(callback)
extern const char kBoxListResource[];                    // getBoxList(callback)
extern const char kConnectBoxResource[];                 // connectBox(serial, callback)
extern const char kCloseResource[];                      // close(callback)
extern const char kInterfaceProcessProcedureResource[];  // busy notice of processProcedure
extern const char kInterfaceEncryptResource[];           // callback of isBusy

// Invokes `callback` with the global object as receiver, inside a fresh
// asynchronous resource named `resourceName` that is closed right after.
// Call with a handle scope open, on the main thread.
void InvokeInAsyncContext(const Nan::Callback& callback, const char* resourceName, int argc,
                          v8::Local<v8::Value> argv[]);

// Queues `worker` on the addon's threads (work_queue.h), keeping `receiver` (the script object
// whose method queued it) alive until the worker's callback has run: an instance the script no
// longer references is not reclaimed, and its box not let go, while work it started is in flight.
void QueueWorkerOf(v8::Local<v8::Object> receiver, Nan::AsyncWorker* worker);

// A string of exactly these bytes (UTF-8), zero bytes included.
v8::Local<v8::String> StringFromBytes(const std::string& bytes);

// Runs `work`; an exception of the standard library (memory that could not
// be had, above all) ends it with `failed()` instead of leaving the worker's
// thread or the method, where it would end the process. `failed` must not
// throw.
template <typename Work, typename Failed>
void RunGuarded(Work work, Failed failed) {
  try {
    work();
  } catch (const std::exception&) {
    failed();
  }
}

// libkestrin_error:{"type":"error","message":"<message>"\n}
std::string ErrorText(const std::string& message);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ASYNC_FRAME_H
