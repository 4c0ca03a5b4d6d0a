// sim_control.node: the JavaScript control face of the virtual boxes, and the
// attachment (their hidapi calls, clock and plug feed) that sim/index.js hands
// to kestrin.node, so the boxes plugged here are the ones the addon finds.
#include <napi.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "binding/attachment_entry.h"
#include "kestrin/hid_calls.h"
#include "raw_handle.h"
#include "sim.h"
#include "view_bytes.h"
#include "virtual_clock.h"

#ifdef KESTRIN_SIM_BENCH_HOOKS
void InitBenchHooks(Napi::Env env, Napi::Object exports);  // bench_hooks.cpp
#endif

namespace {

// Every method and export is a plain property (writable, enumerable,
// configurable), as script-made ones are.
constexpr napi_property_attributes kPlain = napi_default_jsproperty;

// An option's value; undefined when it is missing, or when reading it threw
// (the exception then stays pending and the caller gives up).
Napi::Value field(Napi::Object o, const char* name) {
  Napi::Value v = o.Get(name);
  return v.IsEmpty() ? o.Env().Undefined() : v;
}

// Numbers outside the field's range are clamped to it; non-numbers leave the default.
template <typename T>
void readNumber(Napi::Object o, const char* name, T* out) {
  Napi::Value v = field(o, name);
  if (!v.IsNumber()) return;
  double d = v.As<Napi::Number>().DoubleValue();
  if (std::isnan(d)) return;
  d = std::max(d, double(std::numeric_limits<T>::lowest()));
  d = std::min({d, double(std::numeric_limits<T>::max()), 9007199254740992.0});
  *out = static_cast<T>(d);
}

void readBool(Napi::Object o, const char* name, bool* out) {
  Napi::Value v = field(o, name);
  if (!v.IsUndefined()) *out = v.ToBoolean().Value();
}

// A field of sim::Faults, by its type.
template <typename T>
void readField(Napi::Object o, const char* name, T* out) {
  readNumber(o, name, out);
}
void readField(Napi::Object o, const char* name, bool* out) { readBool(o, name, out); }

// A value as UTF-8, up to its first NUL (the boxes keep C strings); false
// when its conversion to a string threw.
bool readString(Napi::Value v, std::string* out) {
  Napi::String s = v.ToString();
  if (s.IsEmpty()) return false;
  const std::string text = s.Utf8Value();
  *out = text.substr(0, text.find('\0'));
  return true;
}

// The faults' names and kinds ('number' or 'boolean'), in the table's
// order: sim/index.js checks a fault() call against them.
Napi::Array faultTable(Napi::Env env) {
  Napi::Array table = Napi::Array::New(env);
  uint32_t count = 0;
#define SIM_FAULT(type, name, off)                                       \
  {                                                                      \
    Napi::Array row = Napi::Array::New(env, 2);                          \
    row.Set(0u, #name);                                                  \
    row.Set(1u, std::is_same<type, bool>::value ? "boolean" : "number"); \
    table.Set(count++, row);                                             \
  }
#include "faults.def"
#undef SIM_FAULT
  return table;
}

// A copy: the boxes' memory changes under them, and Electron takes no
// buffers over memory it did not allocate.
Napi::Value bufferOf(Napi::Env env, const uint8_t* data, size_t size) {
  return Napi::Value(env, Napi::Buffer<uint8_t>::Copy(env, data, size));
}

const char* programName(sim::Program p) {
  return p == sim::Program::Firmware ? "firmware" : "bootloader";
}

// What each context (main thread, worker threads) keeps of its own: the
// classes plug() and rawOpen() make their objects with.
struct LayerTimer;

struct Context {
  Napi::FunctionReference nativeBox;
  Napi::FunctionReference rawHandle;
  // The holds on virtual time this context's turn of JavaScript took (see
  // WaitOnClock), released once its loop is about to wait.
  uv_prepare_t* turnEnd = nullptr;
  int turnHolds = 0;
  int turnDeliveries = 0;
  // The promise layer's timers in virtual time (LayerTimer), and the ones
  // come due, told to the loop through timersDue.
  napi_env env = nullptr;
  uv_async_t* timersDue = nullptr;
  std::unordered_map<const void*, std::shared_ptr<LayerTimer>> layerTimers;
  std::mutex dueLock;
  std::vector<LayerTimer*> due;
  ~Context();
};

Context& context(Napi::Env env) { return *env.GetInstanceData<Context>(); }

class NativeBox : public Napi::ObjectWrap<NativeBox> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "NativeBox",
                       {
                           InstanceMethod<&NativeBox::Unplug>("unplug", kPlain),
                           InstanceMethod<&NativeBox::Replug>("replug", kPlain),
                           InstanceMethod<&NativeBox::SetOpenable>("setOpenable", kPlain),
                           InstanceMethod<&NativeBox::SetAccessible>("setAccessible", kPlain),
                           InstanceMethod<&NativeBox::Fault>("fault", kPlain),
                           InstanceMethod<&NativeBox::ClearFaults>("clearFaults", kPlain),
                           InstanceMethod<&NativeBox::Requests>("requests", kPlain),
                           InstanceMethod<&NativeBox::ClearRequests>("clearRequests", kPlain),
                           InstanceMethod<&NativeBox::State>("state", kPlain),
                           InstanceMethod<&NativeBox::Key>("key", kPlain),
                           InstanceMethod<&NativeBox::Path>("path", kPlain),
                           InstanceMethod<&NativeBox::Serial>("serial", kPlain),
                           InstanceMethod<&NativeBox::StartScript>("startScript", kPlain),
                           InstanceMethod<&NativeBox::TakeOutput>("takeOutput", kPlain),
                       });
  }

  // Empty if making the object threw (the exception stays pending).
  static Napi::Value Wrap(Napi::Env env, std::shared_ptr<sim::Box> box) {
    Napi::Object o = context(env).nativeBox.New({});
    if (o.IsEmpty()) return Napi::Value();
    Unwrap(o)->box_ = std::move(box);
    return o;
  }

  explicit NativeBox(const Napi::CallbackInfo& info) : Napi::ObjectWrap<NativeBox>(info) {}

  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info) {
    Napi::TypeError::New(info.Env(), "use sim.plug()").ThrowAsJavaScriptException();
    return Napi::Value();
  }

 private:
  sim::Box& box() { return *box_; }

  void Unplug(const Napi::CallbackInfo&) { box().unplug(); }
  void Replug(const Napi::CallbackInfo&) { box().replug(); }
  void SetOpenable(const Napi::CallbackInfo& info) {
    box().setOpenable(info[0].ToBoolean().Value());
  }
  void SetAccessible(const Napi::CallbackInfo& info) {
    box().setAccessible(info[0].ToBoolean().Value());
  }
  void ClearFaults(const Napi::CallbackInfo&) { box().clearFaults(); }
  void ClearRequests(const Napi::CallbackInfo&) { box().clearRequests(); }

  void Fault(const Napi::CallbackInfo& info) {
    sim::Faults f;
    if (info[0].IsObject()) {
      Napi::Object o = info[0].As<Napi::Object>();
#define SIM_FAULT(type, name, off) readField(o, #name, &f.name);
#include "faults.def"
#undef SIM_FAULT
    }
    if (info.Env().IsExceptionPending()) return;
    box().fault(f);
  }

  Napi::Value Requests(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<sim::Request> log = box().requests();
    Napi::Array out = Napi::Array::New(env, log.size());
    for (uint32_t i = 0; i < log.size(); ++i) {
      Napi::Object r = Napi::Object::New(env);
      r.Set("at", log[i].at);
      r.Set("report", bufferOf(env, log[i].report.data(), log[i].report.size()));
      out.Set(i, r);
    }
    return out;
  }

  Napi::Value State(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    sim::BoxState s = box().state();
    Napi::Object o = Napi::Object::New(env);
    o.Set("program", programName(s.program));
    o.Set("bootMode", s.bootMode);
    o.Set("busy", s.busy);
    o.Set("outputPending", s.outputPending);
    o.Set("scriptRunning", s.scriptRunning);
    o.Set("present", s.present);
    o.Set("firmwareVersion", s.firmwareVersion);
    o.Set("bootLoaderVersion", s.bootLoaderVersion);
    o.Set("firmwareArea", bufferOf(env, s.firmwareArea.data(), s.firmwareArea.size()));
    o.Set("bootLoaderArea", bufferOf(env, s.bootLoaderArea.data(), s.bootLoaderArea.size()));
    return o;
  }

  Napi::Value Key(const Napi::CallbackInfo& info) {
    std::array<uint8_t, 16> k = box().key();
    return bufferOf(info.Env(), k.data(), k.size());
  }

  Napi::Value Path(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), box().path().c_str());
  }

  Napi::Value Serial(const Napi::CallbackInfo& info) {
    std::string s = box().serial();
    return Napi::String::New(info.Env(), s.data(), s.size());
  }

  void StartScript(const Napi::CallbackInfo& info) {
    Napi::String lua = info[0].ToString();
    if (lua.IsEmpty()) return;
    box().startScript(lua.Utf8Value());
  }

  Napi::Value TakeOutput(const Napi::CallbackInfo& info) {
    std::string out = box().takeOutput();
    return bufferOf(info.Env(), reinterpret_cast<const uint8_t*>(out.data()), out.size());
  }

  std::shared_ptr<sim::Box> box_;
};

void Reset(const Napi::CallbackInfo&) { sim::reset(); }

Napi::Value Now(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), sim::nowMs());
}

Napi::Value Image(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Number version = info[0].ToNumber();
  if (version.IsEmpty()) return Napi::Value();
  Napi::Number size = info[1].ToNumber();
  if (size.IsEmpty()) return Napi::Value();
  const double bytes = size.DoubleValue();
  if (!(bytes >= 0) || bytes > 64.0 * 1024 * 1024) {
    Napi::RangeError::New(env, "image size out of range").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  std::vector<uint8_t> img = sim::image(int(version.Int32Value()), size_t(bytes));
  return bufferOf(env, img.data(), img.size());
}

// plug(options): every option is optional; sim/index.js checks their forms.
Napi::Value Plug(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  sim::BoxOptions o;
  if (info[0].IsObject()) {
    Napi::Object opts = info[0].As<Napi::Object>();
    Napi::Value serial = field(opts, "serial");
    if (serial.IsString()) readString(serial, &o.serial);
    readBool(opts, "hasSerial", &o.hasSerial);
    readNumber(opts, "vendorId", &o.vendorId);
    readNumber(opts, "productId", &o.productId);
    uint8_t* key = nullptr;
    size_t keySize = 0;
    if (sim_control::viewBytes(field(opts, "key"), &key, &keySize) && keySize == o.key.size()) {
      std::memcpy(o.key.data(), key, o.key.size());
      o.randomKey = false;
    }
    readNumber(opts, "firmwareVersion", &o.firmwareVersion);
    readNumber(opts, "bootLoaderVersion", &o.bootLoaderVersion);
    Napi::Value program = field(opts, "program");
    std::string programText;
    if (program.IsString() && readString(program, &programText) && programText == "bootloader")
      o.program = sim::Program::BootLoader;
    readBool(opts, "bootMode", &o.bootMode);
    readNumber(opts, "rebootMs", &o.rebootMs);
    readNumber(opts, "flashMs", &o.flashMs);
    readNumber(opts, "latencyMs", &o.latencyMs);
    readNumber(opts, "outputCapacity", &o.outputCapacity);
  }
  // An option whose reading threw plugs nothing.
  if (env.IsExceptionPending()) return Napi::Value();
  return NativeBox::Wrap(env, sim::plug(o));
}

// Virtual time for the rest of the process: the boxes' clock and, through
// it, the addon's (source/kestrin/clock.cpp). No thread of node takes part
// in it (virtual_clock.h): every wait of the addon's threads, of node's main
// thread and of the timers below ends at once, time jumping to its end; a
// box's running script holds time still until it waits itself. Never
// destroyed: a thread may still wait on it while the process exits.
sim::VirtualClock* virtualClock = nullptr;

// useVirtualTime(): false when boxes are plugged (their waits began in real
// time); true once the switch is made (again: nothing changes).
Napi::Value UseVirtualTime(const Napi::CallbackInfo& info) {
  if (virtualClock == nullptr) {
    if (sim::pluggedCount() != 0) return Napi::Boolean::New(info.Env(), false);
    virtualClock = new sim::VirtualClock();
    virtualClock->setLoopThread();
    sim::useClock(virtualClock);
  }
  return Napi::Boolean::New(info.Env(), true);
}

// virtualElapsed(): ms of virtual time since the switch, or -1 in real time.
Napi::Value VirtualElapsed(const Napi::CallbackInfo& info) {
  const double elapsed =
      virtualClock == nullptr
          ? -1
          : std::chrono::duration<double, std::milli>(virtualClock->elapsed()).count();
  return Napi::Number::New(info.Env(), elapsed);
}

void releaseTurnHolds(Context& own) {
  for (; own.turnHolds > 0; --own.turnHolds) virtualClock->release();
  for (; own.turnDeliveries > 0; --own.turnDeliveries) virtualClock->delivered();
  if (own.turnEnd != nullptr) uv_prepare_stop(own.turnEnd);
}

// Runs releaseTurnHolds once the loop is about to wait: this turn of
// JavaScript (its callbacks and their promise reactions) has ended.
void releaseWhenTurnEnds(Napi::Env env) {
  Context& own = context(env);
  if (own.turnEnd == nullptr) {
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok) return;
    own.turnEnd = new uv_prepare_t;
    uv_prepare_init(loop, own.turnEnd);
    own.turnEnd->data = &own;
    // Never what keeps a process alive.
    uv_unref(reinterpret_cast<uv_handle_t*>(own.turnEnd));
  }
  uv_prepare_start(own.turnEnd, [](uv_prepare_t* handle) {
    releaseTurnHolds(*static_cast<Context*>(handle->data));
  });
}

// JavaScript that sets a timer may clear it before its turn ends: until
// then the timer's wait must not carry time on alone.
void holdUntilTurnEnds(Napi::Env env) {
  virtualClock->hold();
  ++context(env).turnHolds;
  releaseWhenTurnEnds(env);
}

// A timer's callback may abort work or set timers, in promise reactions
// too: time stands still until the turn that ran it has ended.
void deliveredWhenTurnEnds(Napi::Env env) {
  ++context(env).turnDeliveries;
  releaseWhenTurnEnds(env);
}

// A wait on the boxes' clock off the event loop: under virtual time it ends
// once time has moved on by `ms` (at once, unless a script holds time).
struct ClockWaitState {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
};

class ClockWait : public Napi::AsyncWorker {
 public:
  // The callback's `this` is the global object, and its async resource
  // keeps the type it has always had, for whoever watches async hooks.
  ClockWait(const Napi::Function& callback, kestrin_clock::TimePoint deadline,
            std::shared_ptr<ClockWaitState> state)
      : Napi::AsyncWorker(callback.Env().Global(), callback, "nan:AsyncWorker"),
        deadline(deadline),
        state(std::move(state)) {}
  void Execute() override {
    kestrin_clock::Source& clock = virtualClock != nullptr ? *virtualClock : kestrin_clock::real();
    std::unique_lock<std::mutex> l(state->m);
    while (!state->cancelled && clock.now() < deadline) clock.waitUntil(l, state->cv, deadline);
  }

 private:
  kestrin_clock::TimePoint deadline;
  std::shared_ptr<ClockWaitState> state;
};

// The promise layer's timers in virtual time: followers of the clock
// (virtual_clock.h), told on the loop thread once due, with no thread of
// their own waiting (the pool's few would hold a due one back for good).
struct LayerTimer {
  std::shared_ptr<sim::VirtualClock::Follower> follower;
  Napi::FunctionReference callback;
  bool done = false;  // called or cancelled
};

void layerTimersDue(uv_async_t* async) {
  Context& own = *static_cast<Context*>(async->data);
  std::vector<LayerTimer*> due;
  {
    std::lock_guard<std::mutex> l(own.dueLock);
    due.swap(own.due);
  }
  Napi::Env env = own.env;
  for (LayerTimer* timer : due) {
    auto found = own.layerTimers.find(timer);
    if (found == own.layerTimers.end()) continue;
    std::shared_ptr<LayerTimer> held = found->second;
    own.layerTimers.erase(found);
    if (own.layerTimers.empty()) uv_unref(reinterpret_cast<uv_handle_t*>(own.timersDue));
    // Time stands still until the turn that runs the callback has ended.
    deliveredWhenTurnEnds(env);
    if (held->done) continue;
    held->done = true;
    Napi::HandleScope scope(env);
    held->callback.Value().MakeCallback(env.Global(), {});
    held->callback.Reset();
  }
}

Napi::Value followingTimer(Napi::Env env, Napi::Function callback,
                           kestrin_clock::TimePoint deadline) {
  Context& own = context(env);
  if (own.timersDue == nullptr) {
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok) return Napi::Value();
    own.env = env;
    own.timersDue = new uv_async_t;
    uv_async_init(loop, own.timersDue, layerTimersDue);
    own.timersDue->data = &own;
    uv_unref(reinterpret_cast<uv_handle_t*>(own.timersDue));
  }
  auto timer = std::make_shared<LayerTimer>();
  timer->callback = Napi::Persistent(callback);
  // Pending timers keep the process alive, as Node's own would.
  if (own.layerTimers.empty()) uv_ref(reinterpret_cast<uv_handle_t*>(own.timersDue));
  own.layerTimers.emplace(timer.get(), timer);
  holdUntilTurnEnds(env);
  LayerTimer* raw = timer.get();
  Context* ownPtr = &own;
  timer->follower = virtualClock->follow(deadline, [ownPtr, raw] {
    std::lock_guard<std::mutex> l(ownPtr->dueLock);
    ownPtr->due.push_back(raw);
    uv_async_send(ownPtr->timersDue);
  });
  return Napi::Function::New(env, [timer, ownPtr](const Napi::CallbackInfo&) {
    if (timer->done) return;
    timer->done = true;
    timer->callback.Reset();
    if (!virtualClock->cancel(*timer->follower)) return;  // due: its news is on its way
    ownPtr->layerTimers.erase(timer.get());
    if (ownPtr->layerTimers.empty()) uv_unref(reinterpret_cast<uv_handle_t*>(ownPtr->timersDue));
  });
}

// waitOnClock(ms, callback, following): the function that cancels the wait
// (its callback then never comes, for a following one; at once otherwise).
Napi::Value WaitOnClock(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[1].IsFunction()) {
    Napi::TypeError::New(env, "waitOnClock: callback").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  Napi::Number wait = info[0].ToNumber();
  if (wait.IsEmpty()) return Napi::Value();
  double ms = wait.DoubleValue();
  if (!(ms > 0)) ms = 0;
  ms = std::min(ms, double(std::numeric_limits<int32_t>::max()));
  const bool following = info[2].IsBoolean() && info[2].As<Napi::Boolean>().Value();
  // Counted from the call, not from when a pool thread takes the wait up.
  kestrin_clock::Source& clock = virtualClock != nullptr ? *virtualClock : kestrin_clock::real();
  const kestrin_clock::TimePoint deadline =
      clock.now() + std::chrono::duration_cast<kestrin_clock::Duration>(
                        std::chrono::duration<double, std::milli>(ms));
  if (following && virtualClock != nullptr)
    return followingTimer(env, info[1].As<Napi::Function>(), deadline);
  auto state = std::make_shared<ClockWaitState>();
  // The worker deletes itself once its callback has run.
  (new ClockWait(info[1].As<Napi::Function>(), deadline, state))->Queue();
  return Napi::Function::New(env, [state](const Napi::CallbackInfo&) {
    kestrin_clock::Source& clock = virtualClock != nullptr ? *virtualClock : kestrin_clock::real();
    std::lock_guard<std::mutex> l(state->m);
    state->cancelled = true;
    clock.notifyAll(state->cv);
  });
}

Context::~Context() {
  // None comes due from now on: its news would reach a context that is gone.
  for (auto& entry : layerTimers) virtualClock->cancel(*entry.second->follower);
  if (timersDue != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(timersDue),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
  }
  if (turnEnd == nullptr) return;
  releaseTurnHolds(*this);
  uv_close(reinterpret_cast<uv_handle_t*>(turnEnd),
           [](uv_handle_t* handle) { delete reinterpret_cast<uv_prepare_t*>(handle); });
}

Napi::Value HidapiUse(const Napi::CallbackInfo& info) {
  const sim::HidapiUse use = sim::hidapiUse();
  Napi::Object o = Napi::Object::New(info.Env());
  o.Set("initCalls", use.initCalls);
  o.Set("usedBeforeInit", use.usedBeforeInit);
  return o;
}

Napi::Value RawOpen(const Napi::CallbackInfo& info) {
  return sim_control::rawOpen(info, context(info.Env()).rawHandle.Value());
}

// The attachment as an external, tagged so that the addon takes nothing else.
Napi::Value AttachmentValue(Napi::Env env) {
  auto* boxes = const_cast<kestrin_io::Attachment*>(&sim::attachment());
  Napi::External<kestrin_io::Attachment> value =
      Napi::External<kestrin_io::Attachment>::New(env, boxes);
  if (napi_type_tag_object(env, value, &LibKestrin::kAttachmentTag) != napi_ok)
    return env.Undefined();
  return value;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  auto* own = new Context();
  env.SetInstanceData(own);  // deleted when the context ends
  own->nativeBox = Napi::Persistent(NativeBox::Define(env));
  own->rawHandle = Napi::Persistent(sim_control::rawHandleClass(env));
  exports.Set("plug", Napi::Function::New<Plug>(env));
  exports.Set("rawOpen", Napi::Function::New<RawOpen>(env));
  exports.Set("faults", faultTable(env));
  exports.Set("reset", Napi::Function::New<Reset>(env, "reset"));
  exports.Set("image", Napi::Function::New<Image>(env, "image"));
  exports.Set("now", Napi::Function::New<Now>(env, "now"));
  exports.Set("hidapiUse", Napi::Function::New<HidapiUse>(env, "hidapiUse"));
  exports.Set("useVirtualTime", Napi::Function::New<UseVirtualTime>(env, "useVirtualTime"));
  exports.Set("virtualElapsed", Napi::Function::New<VirtualElapsed>(env, "virtualElapsed"));
  exports.Set("waitOnClock", Napi::Function::New<WaitOnClock>(env, "waitOnClock"));
  exports.Set("attachment", AttachmentValue(env));
#ifdef KESTRIN_SIM_BENCH_HOOKS
  InitBenchHooks(env, exports);
#endif
  return exports;
}

}  // namespace

NODE_API_MODULE(sim_control, Init)
