// sim_control.node: the JavaScript control face of the virtual boxes. It links
// the same library that stands in for hidapi, so the boxes plugged here are
// the ones an addon loaded in the same process finds. sim/index.js wraps it.
#include <nan.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "raw_handle.h"
#include "sim.h"
#include "virtual_clock.h"

#ifdef KESTRIN_SIM_BENCH_HOOKS
void InitBenchHooks(v8::Local<v8::Object> exports);  // bench_hooks.cpp
#endif

namespace {

using v8::Array;
using v8::Function;
using v8::FunctionTemplate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

Local<String> str(const char* s) { return Nan::New(s).ToLocalChecked(); }

Local<Value> field(Local<Object> o, const char* name) {
  return Nan::Get(o, str(name)).FromMaybe(Local<Value>(Nan::Undefined()));
}

// Numbers outside the field's range are clamped to it; non-numbers leave the default.
template <typename T>
void readNumber(Local<Object> o, const char* name, T* out) {
  Local<Value> v = field(o, name);
  if (!v->IsNumber()) return;
  double d = Nan::To<double>(v).FromJust();
  if (std::isnan(d)) return;
  d = std::max(d, double(std::numeric_limits<T>::lowest()));
  d = std::min({d, double(std::numeric_limits<T>::max()), 9007199254740992.0});
  *out = static_cast<T>(d);
}

void readBool(Local<Object> o, const char* name, bool* out) {
  Local<Value> v = field(o, name);
  if (!v->IsUndefined()) *out = Nan::To<bool>(v).FromJust();
}

// A field of sim::Faults, by its type.
template <typename T>
void readField(Local<Object> o, const char* name, T* out) {
  readNumber(o, name, out);
}
void readField(Local<Object> o, const char* name, bool* out) { readBool(o, name, out); }

// The faults' names and kinds ('number' or 'boolean'), in the table's
// order: sim/index.js checks a fault() call against them.
Local<Array> faultTable() {
  Local<Array> table = Nan::New<Array>();
  uint32_t count = 0;
#define SIM_FAULT(type, name, off)                                                 \
  {                                                                                \
    Local<Array> row = Nan::New<Array>(2);                                         \
    Nan::Set(row, 0, str(#name));                                                  \
    Nan::Set(row, 1, str(std::is_same<type, bool>::value ? "boolean" : "number")); \
    Nan::Set(table, count++, row);                                                 \
  }
#include "faults.def"
#undef SIM_FAULT
  return table;
}

Local<Object> bufferOf(const uint8_t* data, size_t size) {
  return Nan::CopyBuffer(reinterpret_cast<const char*>(data), uint32_t(size)).ToLocalChecked();
}

const char* programName(sim::Program p) {
  return p == sim::Program::Firmware ? "firmware" : "bootloader";
}

class NativeBox : public Nan::ObjectWrap {
 public:
  // The constructor is handed to plug() as its data, so that every context
  // (main thread, worker threads) keeps its own.
  static Local<Function> Init() {
    Local<FunctionTemplate> t = Nan::New<FunctionTemplate>(New);
    t->SetClassName(str("NativeBox"));
    t->InstanceTemplate()->SetInternalFieldCount(1);
    Nan::SetPrototypeMethod(t, "unplug", Unplug);
    Nan::SetPrototypeMethod(t, "replug", Replug);
    Nan::SetPrototypeMethod(t, "setOpenable", SetOpenable);
    Nan::SetPrototypeMethod(t, "setAccessible", SetAccessible);
    Nan::SetPrototypeMethod(t, "fault", Fault);
    Nan::SetPrototypeMethod(t, "clearFaults", ClearFaults);
    Nan::SetPrototypeMethod(t, "requests", Requests);
    Nan::SetPrototypeMethod(t, "clearRequests", ClearRequests);
    Nan::SetPrototypeMethod(t, "state", State);
    Nan::SetPrototypeMethod(t, "key", Key);
    Nan::SetPrototypeMethod(t, "path", Path);
    Nan::SetPrototypeMethod(t, "serial", Serial);
    Nan::SetPrototypeMethod(t, "startScript", StartScript);
    Nan::SetPrototypeMethod(t, "takeOutput", TakeOutput);
    return Nan::GetFunction(t).ToLocalChecked();
  }

  static Local<Object> Wrap(Local<Function> constructor, std::shared_ptr<sim::Box> box) {
    Local<Object> o = Nan::NewInstance(constructor).ToLocalChecked();
    Nan::ObjectWrap::Unwrap<NativeBox>(o)->box_ = std::move(box);
    return o;
  }

 private:
  static NAN_METHOD(New) {
    if (!info.IsConstructCall()) return Nan::ThrowTypeError("use sim.plug()");
    (new NativeBox())->Nan::ObjectWrap::Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  static sim::Box& self(Nan::NAN_METHOD_ARGS_TYPE info) {
    return *Nan::ObjectWrap::Unwrap<NativeBox>(info.Holder())->box_;
  }

  static NAN_METHOD(Unplug) { self(info).unplug(); }
  static NAN_METHOD(Replug) { self(info).replug(); }
  static NAN_METHOD(SetOpenable) { self(info).setOpenable(Nan::To<bool>(info[0]).FromJust()); }
  static NAN_METHOD(SetAccessible) { self(info).setAccessible(Nan::To<bool>(info[0]).FromJust()); }
  static NAN_METHOD(ClearFaults) { self(info).clearFaults(); }
  static NAN_METHOD(ClearRequests) { self(info).clearRequests(); }

  static NAN_METHOD(Fault) {
    sim::Faults f;
    if (info[0]->IsObject()) {
      Local<Object> o = info[0].As<Object>();
#define SIM_FAULT(type, name, off) readField(o, #name, &f.name);
#include "faults.def"
#undef SIM_FAULT
    }
    self(info).fault(f);
  }

  static NAN_METHOD(Requests) {
    std::vector<sim::Request> log = self(info).requests();
    Local<Array> out = Nan::New<Array>(uint32_t(log.size()));
    for (uint32_t i = 0; i < log.size(); ++i) {
      Local<Object> r = Nan::New<Object>();
      Nan::Set(r, str("at"), Nan::New(log[i].at));
      Nan::Set(r, str("report"), bufferOf(log[i].report.data(), log[i].report.size()));
      Nan::Set(out, i, r);
    }
    info.GetReturnValue().Set(out);
  }

  static NAN_METHOD(State) {
    sim::BoxState s = self(info).state();
    Local<Object> o = Nan::New<Object>();
    Nan::Set(o, str("program"), str(programName(s.program)));
    Nan::Set(o, str("bootMode"), Nan::New(s.bootMode));
    Nan::Set(o, str("busy"), Nan::New(s.busy));
    Nan::Set(o, str("outputPending"), Nan::New(s.outputPending));
    Nan::Set(o, str("scriptRunning"), Nan::New(s.scriptRunning));
    Nan::Set(o, str("present"), Nan::New(s.present));
    Nan::Set(o, str("firmwareVersion"), Nan::New(s.firmwareVersion));
    Nan::Set(o, str("bootLoaderVersion"), Nan::New(s.bootLoaderVersion));
    Nan::Set(o, str("firmwareArea"), bufferOf(s.firmwareArea.data(), s.firmwareArea.size()));
    Nan::Set(o, str("bootLoaderArea"), bufferOf(s.bootLoaderArea.data(), s.bootLoaderArea.size()));
    info.GetReturnValue().Set(o);
  }

  static NAN_METHOD(Key) {
    std::array<uint8_t, 16> k = self(info).key();
    info.GetReturnValue().Set(bufferOf(k.data(), k.size()));
  }

  static NAN_METHOD(Path) { info.GetReturnValue().Set(str(self(info).path().c_str())); }

  static NAN_METHOD(Serial) {
    std::string s = self(info).serial();
    info.GetReturnValue().Set(Nan::New(s.data(), int(s.size())).ToLocalChecked());
  }

  static NAN_METHOD(StartScript) {
    Nan::Utf8String lua(info[0]);
    self(info).startScript(std::string(*lua, size_t(lua.length())));
  }

  static NAN_METHOD(TakeOutput) {
    std::string out = self(info).takeOutput();
    info.GetReturnValue().Set(bufferOf(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  }

  std::shared_ptr<sim::Box> box_;
};

NAN_METHOD(Reset) { sim::reset(); }

NAN_METHOD(Now) { info.GetReturnValue().Set(Nan::New(sim::nowMs())); }

NAN_METHOD(Image) {
  int version = int(Nan::To<int32_t>(info[0]).FromMaybe(0));
  double size = Nan::To<double>(info[1]).FromMaybe(0);
  if (!(size >= 0) || size > 64.0 * 1024 * 1024)
    return Nan::ThrowRangeError("image size out of range");
  std::vector<uint8_t> img = sim::image(version, size_t(size));
  info.GetReturnValue().Set(bufferOf(img.data(), img.size()));
}

// plug(options): every option is optional; sim/index.js checks their forms.
NAN_METHOD(Plug) {
  sim::BoxOptions o;
  if (info[0]->IsObject()) {
    Local<Object> opts = info[0].As<Object>();
    Local<Value> serial = field(opts, "serial");
    if (serial->IsString()) o.serial = *Nan::Utf8String(serial);
    readBool(opts, "hasSerial", &o.hasSerial);
    readNumber(opts, "vendorId", &o.vendorId);
    readNumber(opts, "productId", &o.productId);
    Local<Value> key = field(opts, "key");
    if (node::Buffer::HasInstance(key) && node::Buffer::Length(key) == o.key.size()) {
      std::memcpy(o.key.data(), node::Buffer::Data(key), o.key.size());
      o.randomKey = false;
    }
    readNumber(opts, "firmwareVersion", &o.firmwareVersion);
    readNumber(opts, "bootLoaderVersion", &o.bootLoaderVersion);
    Local<Value> program = field(opts, "program");
    if (program->IsString() && std::string(*Nan::Utf8String(program)) == "bootloader")
      o.program = sim::Program::BootLoader;
    readBool(opts, "bootMode", &o.bootMode);
    readNumber(opts, "rebootMs", &o.rebootMs);
    readNumber(opts, "flashMs", &o.flashMs);
    readNumber(opts, "latencyMs", &o.latencyMs);
    readNumber(opts, "outputCapacity", &o.outputCapacity);
  }
  info.GetReturnValue().Set(NativeBox::Wrap(info.Data().As<Function>(), sim::plug(o)));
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
NAN_METHOD(UseVirtualTime) {
  if (virtualClock == nullptr) {
    if (sim::pluggedCount() != 0) return info.GetReturnValue().Set(false);
    virtualClock = new sim::VirtualClock();
    sim::useClock(virtualClock);
  }
  info.GetReturnValue().Set(true);
}

// virtualElapsed(): ms of virtual time since the switch, or -1 in real time.
NAN_METHOD(VirtualElapsed) {
  const double elapsed =
      virtualClock == nullptr
          ? -1
          : std::chrono::duration<double, std::milli>(virtualClock->elapsed()).count();
  info.GetReturnValue().Set(Nan::New(elapsed));
}

// A wait on the boxes' clock off the event loop: under virtual time it ends
// once time has moved on by `ms` (at once, unless a script holds time).
class ClockWait : public Nan::AsyncWorker {
 public:
  ClockWait(Nan::Callback* callback, double ms) : Nan::AsyncWorker(callback), ms(ms) {}
  void Execute() override {
    kestrin_clock::Source& clock = virtualClock != nullptr ? *virtualClock : kestrin_clock::real();
    clock.sleepFor(std::chrono::duration_cast<kestrin_clock::Duration>(
        std::chrono::duration<double, std::milli>(ms)));
  }

 private:
  double ms;
};

// waitOnClock(ms, callback)
NAN_METHOD(WaitOnClock) {
  if (!info[1]->IsFunction()) return Nan::ThrowTypeError("waitOnClock: callback");
  double ms = Nan::To<double>(info[0]).FromMaybe(0);
  if (!(ms > 0)) ms = 0;
  ms = std::min(ms, double(std::numeric_limits<int32_t>::max()));
  Nan::AsyncQueueWorker(new ClockWait(new Nan::Callback(info[1].As<Function>()), ms));
}

NAN_METHOD(HidapiUse) {
  const sim::HidapiUse use = sim::hidapiUse();
  Local<Object> o = Nan::New<Object>();
  Nan::Set(o, str("initCalls"), Nan::New(use.initCalls));
  Nan::Set(o, str("usedBeforeInit"), Nan::New(use.usedBeforeInit));
  info.GetReturnValue().Set(o);
}

NAN_MODULE_INIT(Init) {
  Local<Function> plug =
      Nan::GetFunction(Nan::New<FunctionTemplate>(Plug, NativeBox::Init())).ToLocalChecked();
  Nan::Set(target, str("plug"), plug);
  Nan::Set(target, str("rawOpen"), sim_control::rawOpenFunction());
  Nan::Set(target, str("faults"), faultTable());
  Nan::SetMethod(target, "reset", Reset);
  Nan::SetMethod(target, "image", Image);
  Nan::SetMethod(target, "now", Now);
  Nan::SetMethod(target, "hidapiUse", HidapiUse);
  Nan::SetMethod(target, "useVirtualTime", UseVirtualTime);
  Nan::SetMethod(target, "virtualElapsed", VirtualElapsed);
  Nan::SetMethod(target, "waitOnClock", WaitOnClock);
#ifdef KESTRIN_SIM_BENCH_HOOKS
  InitBenchHooks(target);
#endif
}

}  // namespace

NAN_MODULE_WORKER_ENABLED(sim_control, Init)
