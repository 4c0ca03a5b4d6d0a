// rawOpen(path) -> { write(Buffer) -> int, read(timeoutMs) -> Buffer | null, close() }
// write returns hid_write's result; read returns the bytes read (empty on a
// time-out) or null when hidapi reports an error. Calls block the caller.
#include "raw_handle.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <string>

namespace sim_control {
namespace {

using v8::Function;
using v8::FunctionTemplate;
using v8::Local;
using v8::Object;

// Owns one hidapi device for a JavaScript object. RawOpen opens the device first, then builds the
// wrapper and fills in dev_; from then on a null dev_ means closed, which write and read report as
// an error without calling hidapi.
class RawHandle : public Nan::ObjectWrap {
 public:
  static Local<Function> Constructor() {
    Local<FunctionTemplate> t = Nan::New<FunctionTemplate>(New);
    t->SetClassName(Nan::New("RawHandle").ToLocalChecked());
    // The one internal field holds the C++ pointer that Wrap stores and Unwrap reads back.
    t->InstanceTemplate()->SetInternalFieldCount(1);
    Nan::SetPrototypeMethod(t, "write", Write);
    Nan::SetPrototypeMethod(t, "read", Read);
    Nan::SetPrototypeMethod(t, "close", Close);
    return Nan::GetFunction(t).ToLocalChecked();
  }

  // Runs when the wrapper is garbage collected, so a handle dropped without close() still releases
  // its device.
  ~RawHandle() override {
    if (dev_) hid_close(dev_);
  }

  hid_device* dev_ = nullptr;

 private:
  static NAN_METHOD(New) {
    if (!info.IsConstructCall()) return Nan::ThrowTypeError("use sim.rawOpen()");
    (new RawHandle())->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  static hid_device* dev(Nan::NAN_METHOD_ARGS_TYPE info) {
    return Nan::ObjectWrap::Unwrap<RawHandle>(info.Holder())->dev_;
  }

  static NAN_METHOD(Write) {
    // A closed handle or an argument that is not a Buffer gives -1, the same value as a failed
    // hid_write.
    if (!dev(info) || !node::Buffer::HasInstance(info[0])) return info.GetReturnValue().Set(-1);
    int n = hid_write(dev(info), reinterpret_cast<unsigned char*>(node::Buffer::Data(info[0])),
                      node::Buffer::Length(info[0]));
    info.GetReturnValue().Set(n);
  }

  static NAN_METHOD(Read) {
    if (!dev(info)) return info.GetReturnValue().SetNull();
    int timeout = Nan::To<int32_t>(info[0]).FromMaybe(0);
    unsigned char buf[64];
    // hidapi takes a negative time-out as "wait for ever", so -1 becomes 0 here and only polls.
    int n = hid_read_timeout(dev(info), buf, sizeof buf, std::max(timeout, 0));
    if (n < 0) return info.GetReturnValue().SetNull();
    info.GetReturnValue().Set(
        Nan::CopyBuffer(reinterpret_cast<char*>(buf), uint32_t(n)).ToLocalChecked());
  }

  static NAN_METHOD(Close) {
    RawHandle* self = Nan::ObjectWrap::Unwrap<RawHandle>(info.Holder());
    if (self->dev_) hid_close(self->dev_);
    // Makes a second close() do nothing and keeps the destructor from closing the device again.
    self->dev_ = nullptr;
  }
};

NAN_METHOD(RawOpen) {
  std::string path = *Nan::Utf8String(info[0]);
  hid_device* d = hid_open_path(path.c_str());
  if (!d) return info.GetReturnValue().SetNull();
  Local<Object> o = Nan::NewInstance(info.Data().As<Function>()).ToLocalChecked();
  Nan::ObjectWrap::Unwrap<RawHandle>(o)->dev_ = d;
  info.GetReturnValue().Set(o);
}

}  // namespace

Local<Function> rawOpenFunction() {
  // The constructor travels as the function's data, where RawOpen picks it up through info.Data().
  return Nan::GetFunction(Nan::New<FunctionTemplate>(RawOpen, RawHandle::Constructor()))
      .ToLocalChecked();
}

}  // namespace sim_control
