// rawOpen(path) -> { write(Buffer) -> int, read(timeoutMs) -> Buffer | null, close() }
// write returns hid_write's result; read returns the bytes read (empty on a
// time-out) or null when hidapi reports an error. Calls block the caller.
#include "raw_handle.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <string>

#include "view_bytes.h"

namespace sim_control {
namespace {

// Methods are plain properties (writable, enumerable, configurable).
constexpr napi_property_attributes kPlain = napi_default_jsproperty;

class RawHandle : public Napi::ObjectWrap<RawHandle> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "RawHandle",
                       {
                           InstanceMethod<&RawHandle::Write>("write", kPlain),
                           InstanceMethod<&RawHandle::Read>("read", kPlain),
                           InstanceMethod<&RawHandle::Close>("close", kPlain),
                       });
  }

  explicit RawHandle(const Napi::CallbackInfo& info) : Napi::ObjectWrap<RawHandle>(info) {}

  // Runs when the wrapper is garbage collected, so a handle dropped without close() still releases
  // its device.
  ~RawHandle() override {
    if (dev_) hid_close(dev_);
  }

  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info) {
    Napi::TypeError::New(info.Env(), "use sim.rawOpen()").ThrowAsJavaScriptException();
    return Napi::Value();
  }

  hid_device* dev_ = nullptr;

 private:
  Napi::Value Write(const Napi::CallbackInfo& info) {
    uint8_t* report = nullptr;
    size_t size = 0;
    if (!dev_ || !viewBytes(info[0], &report, &size)) return Napi::Number::New(info.Env(), -1);
    return Napi::Number::New(info.Env(), hid_write(dev_, report, size));
  }

  Napi::Value Read(const Napi::CallbackInfo& info) {
    if (!dev_) return info.Env().Null();
    Napi::Number timeout = info[0].ToNumber();
    if (timeout.IsEmpty()) return Napi::Value();
    unsigned char buf[64];
    int n = hid_read_timeout(dev_, buf, sizeof buf, std::max(timeout.Int32Value(), 0));
    if (n < 0) return info.Env().Null();
    return Napi::Value(info.Env(), Napi::Buffer<unsigned char>::Copy(info.Env(), buf, size_t(n)));
  }

  void Close(const Napi::CallbackInfo&) {
    if (dev_) hid_close(dev_);
    dev_ = nullptr;
  }
};

}  // namespace

Napi::Function rawHandleClass(Napi::Env env) { return RawHandle::Define(env); }

Napi::Value rawOpen(const Napi::CallbackInfo& info, Napi::Function rawHandleClass) {
  Napi::String text = info[0].ToString();
  if (text.IsEmpty()) return Napi::Value();
  std::string path = text.Utf8Value();
  hid_device* d = hid_open_path(path.c_str());
  if (!d) return info.Env().Null();
  Napi::Object o = rawHandleClass.New({});
  if (o.IsEmpty()) {
    hid_close(d);
    return Napi::Value();
  }
  RawHandle::Unwrap(o)->dev_ = d;
  return o;
}

}  // namespace sim_control
