// Construction, lifetime and the method table of KestrinInterface.
#include "binding/interface.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <uv.h>

#include "binding/work_queue.h"

namespace LibKestrin {

namespace {

// What one context (the main thread or one worker thread) keeps: its class
// function, the instances it has built that are still alive, and the devices
// it has let go of that workers may still be using. Each context runs on a
// thread of its own, so a thread-local pointer finds it; it is heap held and
// torn down by the environment's cleanup hook, while the isolate is still
// there, never by a static destructor.
struct ContextState {
  Napi::FunctionReference constructor;
  std::set<KestrinInterface*> instances;
  std::vector<std::weak_ptr<kestrin>> releasedDevices;
  uv_loop_t* loop = nullptr;
  napi_async_cleanup_hook_handle hook = nullptr;
  uv_timer_t drainTimer{};
};

thread_local ContextState* contextState = nullptr;

// Marks the objects this class built (KestrinInterface::Of).
constexpr napi_type_tag kInstanceTag = {0x6b657374726e4b49ULL, 0x8c1d2e5f03a7b942ULL};

constexpr uint64_t kDrainPollMs = 10;

bool WorkersStillRunning(ContextState* state) {
  auto& devices = state->releasedDevices;
  devices.erase(
      std::remove_if(devices.begin(), devices.end(),
                     [](const std::weak_ptr<kestrin>& device) { return device.expired(); }),
      devices.end());
  return !devices.empty();
}

void HookDone(void* hook) {
  napi_remove_async_cleanup_hook(static_cast<napi_async_cleanup_hook_handle>(hook));
}

void FinishTearDown(uv_handle_t* timer) {
  ContextState* state = static_cast<ContextState*>(timer->data);
  napi_async_cleanup_hook_handle hook = state->hook;
  delete state;
  CloseContextWork(HookDone, hook);
}

void CheckDrained(uv_timer_t* timer) {
  ContextState* state = static_cast<ContextState*>(timer->data);
  if (WorkersStillRunning(state) || ContextWorkPending()) return;
  uv_timer_stop(timer);
  uv_close(reinterpret_cast<uv_handle_t*>(timer), FinishTearDown);
}

// The context is going away (process exit, worker thread ending): let go of
// every box its instances still hold, so none stays claimed and no worker
// thread's object is left for anyone to call into. Work no thread has
// started is dropped first: it may wait behind threads another context
// holds for as long as that one likes. The context's loop must not close
// while work it started is still out on the addon's threads, so the teardown
// finishes only once every such worker has completed and handed back the
// device it held; a released device fails its exchanges at once, so that is
// soon.
void TearDownContext(napi_async_cleanup_hook_handle /*hook*/, void* arg) {
  ContextState* state = static_cast<ContextState*>(arg);
  EndContextWork();
  std::set<KestrinInterface*> instances;
  instances.swap(state->instances);
  for (KestrinInterface* instance : instances) instance->releaseDevice();
  state->constructor.Reset();
  if (contextState == state) contextState = nullptr;

  uv_timer_init(state->loop, &state->drainTimer);
  state->drainTimer.data = state;
  uv_timer_start(&state->drainTimer, CheckDrained, 0, kDrainPollMs);
}

// process.exit() on the main thread runs no cleanup hooks, only the C
// library's exit handlers, on that thread; and work of its instances
// may still run on the addon's threads (a fetch polling a busy box, an
// update): work not yet started is dropped, every box is let go, so that the
// rest fails its next exchange and ends, and the exit waits for that, as it
// waits for the pool's threads, so no worker is left running while the
// process unloads what it uses. After a teardown there is nothing left.
void ReleaseAtExit() {
  ContextState* state = contextState;
  if (state == nullptr) return;
  EndContextWork();
  for (KestrinInterface* instance : state->instances) instance->releaseDevice();
  WaitForContextExecutes();
}

std::once_flag exitHandler;

ContextState* CurrentContext(napi_env env) {
  if (contextState == nullptr) {
    auto* state = new ContextState();
    if (napi_get_uv_event_loop(env, &state->loop) != napi_ok ||
        napi_add_async_cleanup_hook(env, TearDownContext, state, &state->hook) != napi_ok) {
      delete state;
      return nullptr;
    }
    contextState = state;
    // Only fails when the C library's table of handlers is full: then an
    // exit does not wait for running work, as before any handler existed.
    std::call_once(exitHandler, [] { static_cast<void>(std::atexit(ReleaseAtExit)); });
  }
  return contextState;
}

}  // namespace

// As script's own methods on a prototype: writable, enumerable, configurable
// (an application may wrap or stub them).
constexpr napi_property_attributes kMethod =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

void KestrinInterface::Init(Napi::Env env, Napi::Object exports) {
  // Each method carries the class's signature, so the engine rejects any
  // other receiver before our code runs.
  Napi::Function classFunction = DefineClass(
      env, "KestrinInterface",
      {
          InstanceMethod<&KestrinInterface::ConnectBox>("connectBox", kMethod),
          InstanceMethod<&KestrinInterface::GetSerialNumber>("getSerialNumber", kMethod),
          InstanceMethod<&KestrinInterface::TerminateLua>("terminateLua", kMethod),
          InstanceMethod<&KestrinInterface::GetState>("getState", kMethod),
          InstanceMethod<&KestrinInterface::ProcessProcedure>("processProcedure", kMethod),
          InstanceMethod<&KestrinInterface::GetLuaOutputAndState>("getLuaOutputAndState", kMethod),
          InstanceMethod<&KestrinInterface::GetLiveLuaOutputAndState>("getLiveLuaOutputAndState",
                                                                      kMethod),
          InstanceMethod<&KestrinInterface::GetBoxList>("getBoxList", kMethod),
          InstanceMethod<&KestrinInterface::Close>("close", kMethod),
          InstanceMethod<&KestrinInterface::GetVersion>("getVersion", kMethod),
          InstanceMethod<&KestrinInterface::GetKestrinType>("getKestrinType", kMethod),
          InstanceMethod<&KestrinInterface::GetFirmwareVersion>("getFirmwareVersion", kMethod),
          InstanceMethod<&KestrinInterface::IsBoxInBootLoader>("isBoxInBootloader", kMethod),
          InstanceMethod<&KestrinInterface::UpdateBox>("updateBox", kMethod),
          InstanceMethod<&KestrinInterface::Decrypt>("decrypt", kMethod),
          InstanceMethod<&KestrinInterface::Encrypt>("encrypt", kMethod),
          InstanceMethod<&KestrinInterface::IsBusy>("isBusy", kMethod),
          InstanceMethod<&KestrinInterface::IsLocked>("isLocked", kMethod),
      });
  ContextState* state = CurrentContext(env);
  if (state != nullptr) state->constructor = Napi::Persistent(classFunction);
  exports.Set("newInstance", classFunction);
}

Napi::Value KestrinInterface::OnCalledAsFunction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (contextState == nullptr || contextState->constructor.IsEmpty()) return env.Undefined();
  return contextState->constructor.New({info.Length() > 0 ? info[0] : env.Undefined()});
}

void KestrinInterface::releaseDevice() {
  if (!device) return;
  device->release();
  // Workers may still hold it; the context's teardown waits for them.
  if (contextState != nullptr) {
    WorkersStillRunning(contextState);
    contextState->releasedDevices.push_back(device);
  }
  device.reset();
}

std::shared_ptr<kestrin> KestrinInterface::detachDevice() {
  std::shared_ptr<kestrin> detached = std::move(device);
  device.reset();
  // Workers may still hold it; the context's teardown waits for them.
  if (detached && contextState != nullptr) {
    WorkersStillRunning(contextState);
    contextState->releasedDevices.push_back(detached);
  }
  return detached;
}

void KestrinInterface::releaseDevice(const std::shared_ptr<kestrin>& held) {
  if (held && device == held) releaseDevice();
}

KestrinInterface::KestrinInterface(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<KestrinInterface>(info) {
  napi_type_tag_object(info.Env(), info.This(), &kInstanceTag);
  if (contextState != nullptr) contextState->instances.insert(this);
}

KestrinInterface* KestrinInterface::Of(Napi::Env env, Napi::Value value) {
  if (value.IsEmpty() || !value.IsObject()) return nullptr;
  bool tagged = false;
  if (napi_check_object_type_tag(env, value, &kInstanceTag, &tagged) != napi_ok || !tagged)
    return nullptr;
  void* wrapped = nullptr;
  if (napi_unwrap(env, value, &wrapped) != napi_ok) return nullptr;
  return static_cast<KestrinInterface*>(wrapped);
}

KestrinInterface::~KestrinInterface() {
  if (contextState != nullptr) contextState->instances.erase(this);
  releaseDevice();
}

}  // namespace LibKestrin
