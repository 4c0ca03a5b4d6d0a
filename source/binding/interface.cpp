// Construction, lifetime and the method table of KestrinInterface.
#include "binding/interface.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <node.h>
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
  Nan::Persistent<v8::Function> constructor;
  std::set<KestrinInterface*> instances;
  std::vector<std::weak_ptr<kestrin>> releasedDevices;
  uv_loop_t* loop = nullptr;
  node::AsyncCleanupHookHandle hook;
  uv_timer_t drainTimer{};
  void (*done)(void*) = nullptr;
  void* doneArg = nullptr;
};

thread_local ContextState* contextState = nullptr;

constexpr uint64_t kDrainPollMs = 10;

bool WorkersStillRunning(ContextState* state) {
  auto& devices = state->releasedDevices;
  devices.erase(
      std::remove_if(devices.begin(), devices.end(),
                     [](const std::weak_ptr<kestrin>& device) { return device.expired(); }),
      devices.end());
  return !devices.empty();
}

void FinishTearDown(uv_handle_t* timer) {
  ContextState* state = static_cast<ContextState*>(timer->data);
  void (*done)(void*) = state->done;
  void* doneArg = state->doneArg;
  delete state;
  CloseContextWork(done, doneArg);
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
void TearDownContext(void* arg, void (*done)(void*), void* doneArg) {
  ContextState* state = static_cast<ContextState*>(arg);
  EndContextWork();
  std::set<KestrinInterface*> instances;
  instances.swap(state->instances);
  for (KestrinInterface* instance : instances) instance->releaseDevice();
  state->constructor.Reset();
  if (contextState == state) contextState = nullptr;

  state->done = done;
  state->doneArg = doneArg;
  uv_timer_init(state->loop, &state->drainTimer);
  state->drainTimer.data = state;
  uv_timer_start(&state->drainTimer, CheckDrained, 0, kDrainPollMs);
}

// process.exit() runs no cleanup hooks, and work of this thread's instances
// may still run on the addon's threads (a fetch polling a busy box, an
// update): work not yet started is dropped, every box is let go, so that the
// rest fails its next exchange and ends, and the exit waits for that, as it
// waits for the pool's threads, so no worker is left running while the
// process unloads what it uses. After a teardown there is nothing left.
void ReleaseAtExit(void*) {
  ContextState* state = contextState;
  if (state == nullptr) return;
  EndContextWork();
  for (KestrinInterface* instance : state->instances) instance->releaseDevice();
  WaitForContextExecutes();
}

ContextState* CurrentContext() {
  if (contextState == nullptr) {
    contextState = new ContextState();
    contextState->loop = Nan::GetCurrentEventLoop();
    contextState->hook =
        node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), TearDownContext, contextState);
    node::AtExit(node::GetCurrentEnvironment(Nan::GetCurrentContext()), ReleaseAtExit, nullptr);
  }
  return contextState;
}

}  // namespace

void KestrinInterface::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("KestrinInterface").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(3);

  // Each method carries the class's signature, so the engine rejects any
  // other receiver before our code runs.
  Nan::SetPrototypeMethod(tpl, "connectBox", ConnectBox);
  Nan::SetPrototypeMethod(tpl, "getSerialNumber", GetSerialNumber);
  Nan::SetPrototypeMethod(tpl, "terminateLua", TerminateLua);
  Nan::SetPrototypeMethod(tpl, "getState", GetState);
  Nan::SetPrototypeMethod(tpl, "processProcedure", ProcessProcedure);
  Nan::SetPrototypeMethod(tpl, "getLuaOutputAndState", getLuaOutputAndState);
  Nan::SetPrototypeMethod(tpl, "getLiveLuaOutputAndState", getLiveLuaOutputAndState);
  Nan::SetPrototypeMethod(tpl, "getBoxList", GetBoxList);
  Nan::SetPrototypeMethod(tpl, "close", Close);
  Nan::SetPrototypeMethod(tpl, "getVersion", GetVersion);
  Nan::SetPrototypeMethod(tpl, "getKestrinType", getKestrinType);
  Nan::SetPrototypeMethod(tpl, "getFirmwareVersion", GetFirmwareVersion);
  Nan::SetPrototypeMethod(tpl, "isBoxInBootloader", IsBoxInBootLoader);
  Nan::SetPrototypeMethod(tpl, "updateBox", UpdateBox);
  Nan::SetPrototypeMethod(tpl, "decrypt", Decrypt);
  Nan::SetPrototypeMethod(tpl, "encrypt", Encrypt);
  Nan::SetPrototypeMethod(tpl, "isBusy", IsBusy);
  Nan::SetPrototypeMethod(tpl, "isLocked", IsLocked);

  v8::Local<v8::Function> classFunction = Nan::GetFunction(tpl).ToLocalChecked();
  CurrentContext()->constructor.Reset(classFunction);
  Nan::Set(exports, Nan::New("newInstance").ToLocalChecked(), classFunction);
}

Nan::Persistent<v8::Function>& KestrinInterface::constructor() {
  if (contextState != nullptr) return contextState->constructor;
  // Only before Init or after the context's teardown; stays empty, so its
  // destructor has nothing to release.
  static Nan::Persistent<v8::Function> none;
  return none;
}

KestrinInterface* KestrinInterface::FromReceiver(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> holder = info.Holder();
  if (holder.IsEmpty() || holder->InternalFieldCount() < 1) return nullptr;
  return Nan::ObjectWrap::Unwrap<KestrinInterface>(holder);
}

std::shared_ptr<kestrin> KestrinInterface::DeviceOf(
    const Nan::FunctionCallbackInfo<v8::Value>& info) {
  KestrinInterface* self = FromReceiver(info);
  return self != nullptr ? self->device : nullptr;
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

NAN_METHOD(KestrinInterface::New) {
  if (!info.IsConstructCall()) {
    // Called as a plain function: build the instance as `new` would, with
    // the first argument only.
    Nan::Persistent<v8::Function>& stored = constructor();
    if (stored.IsEmpty()) return;
    v8::Local<v8::Value> argv[1] = {info.Length() > 0 ? info[0]
                                                      : v8::Local<v8::Value>(Nan::Undefined())};
    Nan::MaybeLocal<v8::Object> instance = Nan::NewInstance(Nan::New(stored), 1, argv);
    if (!instance.IsEmpty()) info.GetReturnValue().Set(instance.ToLocalChecked());
    return;
  }
  KestrinInterface* object = new KestrinInterface();
  object->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

KestrinInterface::KestrinInterface() {
  if (contextState != nullptr) contextState->instances.insert(this);
}

// Reached when the engine reclaims the script object: the box is released
// rather than left open, so it can be connected again at once. Workers still
// running keep the device's memory until they are done.
KestrinInterface::~KestrinInterface() {
  if (contextState != nullptr) contextState->instances.erase(this);
  releaseDevice();
}

}  // namespace LibKestrin
