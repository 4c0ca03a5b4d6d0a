// What the workers and the synchronous callbacks share: the names of the
// asynchronous resources, how a callback is invoked inside one, whether the
// context still runs script, and the text form of errors handed to callbacks.
#ifndef KESTRIN_BINDING_ASYNC_FRAME_H
#define KESTRIN_BINDING_ASYNC_FRAME_H

#include <exception>
#include <initializer_list>
#include <string>

#include <napi.h>

namespace LibKestrin {

extern const char kWorkerResource[];                     // every worker, queued to destroyed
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

// Where a callback is invoked from, which decides where an exception it
// throws goes.
enum class CalledFrom {
  // A turn of the loop (a worker's completion, a notice, a plug event):
  // reported as any uncaught exception, never swallowed.
  kLoop,
  // Inside a method called by script: left pending, so that the method's
  // caller gets it, as it would from a callback it had called itself.
  kMethod,
};

// Invokes `callback` with the global object as receiver, inside a fresh
// asynchronous resource named `resourceName` that is closed right after.
// On the context's thread, with a handle scope open.
void InvokeInAsyncContext(Napi::Env env, Napi::Function callback, const char* resourceName,
                          std::initializer_list<napi_value> args,
                          CalledFrom from = CalledFrom::kLoop);

// Whether this context still runs script. Once its environment begins to
// stop (worker.terminate(), well before any cleanup hook of ours is called)
// the engine terminates or refuses every call, and a callback, or the async
// hooks its resource calls, would fail loudly. The probe is a function of
// script: the engine still calls a native one then.
class ScriptProbe {
 public:
  // Made while script runs (when work is queued, when a watch starts);
  // should it not be had (no memory), the next try makes it, and until then
  // every turn counts as one that runs script.
  void make(Napi::Env env);
  bool runs(Napi::Env env);
  void reset() { probe.Reset(); }

 private:
  Napi::FunctionReference probe;
};

// A string of exactly these bytes (UTF-8), zero bytes included; the empty
// string when the engine cannot make one that long.
Napi::String StringFromBytes(Napi::Env env, const std::string& bytes);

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
