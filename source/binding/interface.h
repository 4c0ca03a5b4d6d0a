// The script-visible class KestrinInterface: one instance stands for at most
// one connected box. The native object shares ownership of its device object
// with the workers in flight, so the device lives until its last user is done.
#ifndef KESTRIN_BINDING_INTERFACE_H
#define KESTRIN_BINDING_INTERFACE_H

#include <memory>

#include <nan.h>

#include "kestrin/kestrin.h"

namespace LibKestrin {

// Deleted through Nan::ObjectWrap's virtual destructor only (when the engine
// reclaims the script object), hence the private one here.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class KestrinInterface : public Nan::ObjectWrap {
 public:
  // Builds the class for the current context and sets exports.newInstance.
  static void Init(v8::Local<v8::Object> exports);
  // The class function of the current context (each context keeps its own).
  static Nan::Persistent<v8::Function>& constructor();
  // The native object behind the receiver, or nullptr. Only connectBox and
  // close, which replace or let go of the device, need it.
  static KestrinInterface* FromReceiver(const Nan::FunctionCallbackInfo<v8::Value>& info);
  // The device behind the receiver: nullptr without a native object or
  // without a box object. Every other method starts here; the copy keeps the
  // device alive for the call.
  static std::shared_ptr<kestrin> DeviceOf(const Nan::FunctionCallbackInfo<v8::Value>& info);

  // Lets go of the device object: the box is released at once (handle
  // closed), the memory goes when the last worker holding it is done.
  void releaseDevice();
  // Lets go of the device object without releasing its box: for a caller
  // that releases it on another thread (the release waits out an exchange
  // under way). Returns it; empty without one.
  std::shared_ptr<kestrin> detachDevice();
  // releaseDevice, but only while `device` is still the one held.
  void releaseDevice(const std::shared_ptr<kestrin>& held);

  static NAN_METHOD(New);
  static NAN_METHOD(ConnectBox);
  static NAN_METHOD(GetSerialNumber);
  static NAN_METHOD(TerminateLua);
  static NAN_METHOD(GetState);
  static NAN_METHOD(ProcessProcedure);
  static NAN_METHOD(getLuaOutputAndState);
  static NAN_METHOD(getLiveLuaOutputAndState);
  static NAN_METHOD(GetBoxList);
  static NAN_METHOD(Close);
  static NAN_METHOD(GetVersion);
  static NAN_METHOD(getKestrinType);
  static NAN_METHOD(GetFirmwareVersion);
  static NAN_METHOD(IsBoxInBootLoader);
  static NAN_METHOD(UpdateBox);
  static NAN_METHOD(Decrypt);
  static NAN_METHOD(Encrypt);
  static NAN_METHOD(IsBusy);
  static NAN_METHOD(IsLocked);

 private:
  // connectBox with a callback.
  static void ConnectBoxLater(const Nan::FunctionCallbackInfo<v8::Value>& info);

  KestrinInterface();
  ~KestrinInterface() override;

  std::shared_ptr<kestrin> device;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_INTERFACE_H
