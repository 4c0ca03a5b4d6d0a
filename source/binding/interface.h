// The script-visible class KestrinInterface: one instance stands for at most
// one connected box. The native object shares ownership of its device object
// with the workers in flight, so the device lives until its last user is done.
#ifndef KESTRIN_BINDING_INTERFACE_H
#define KESTRIN_BINDING_INTERFACE_H

#include <memory>

#include <napi.h>

#include "kestrin/kestrin.h"

namespace LibKestrin {

class KestrinInterface : public Napi::ObjectWrap<KestrinInterface> {
 public:
  // Builds the class for the current context and sets exports.newInstance.
  static void Init(Napi::Env env, Napi::Object exports);
  // Called without `new`: builds the instance as `new` would, with the first
  // argument only.
  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info);

  // Through `new` only (Node-API's class constructor).
  explicit KestrinInterface(const Napi::CallbackInfo& info);
  // Reached when the engine reclaims the script object: the box is released
  // rather than left open, so it can be connected again at once. Workers
  // still running keep the device's memory until they are done.
  ~KestrinInterface() override;

  // Lets go of the device object: the box is released at once (handle
  // closed), the memory goes when the last worker holding it is done.
  void releaseDevice();
  // Lets go of the device object without releasing its box: for a caller
  // that releases it on another thread (the release waits out an exchange
  // under way). Returns it; empty without one.
  std::shared_ptr<kestrin> detachDevice();
  // releaseDevice, but only while `device` is still the one held.
  void releaseDevice(const std::shared_ptr<kestrin>& held);
  // The device object held now (empty without one), for the promise
  // layer's internal calls (core_methods.cpp).
  std::shared_ptr<kestrin> heldDevice() const { return device; }
  // The instance a script value is, or nullptr for any other value (also a
  // Proxy of one, or an object of another context): told by a type tag that
  // only this class's constructor sets, so no script can forge it.
  static KestrinInterface* Of(Napi::Env env, Napi::Value value);

  // The eighteen methods, in the order of the class's table (interface.cpp);
  // each in the file of its family.
  Napi::Value ConnectBox(const Napi::CallbackInfo& info);
  Napi::Value GetSerialNumber(const Napi::CallbackInfo& info);
  Napi::Value TerminateLua(const Napi::CallbackInfo& info);
  Napi::Value GetState(const Napi::CallbackInfo& info);
  Napi::Value ProcessProcedure(const Napi::CallbackInfo& info);
  Napi::Value GetLuaOutputAndState(const Napi::CallbackInfo& info);
  Napi::Value GetLiveLuaOutputAndState(const Napi::CallbackInfo& info);
  Napi::Value GetBoxList(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetVersion(const Napi::CallbackInfo& info);
  Napi::Value GetKestrinType(const Napi::CallbackInfo& info);
  Napi::Value GetFirmwareVersion(const Napi::CallbackInfo& info);
  Napi::Value IsBoxInBootLoader(const Napi::CallbackInfo& info);
  Napi::Value UpdateBox(const Napi::CallbackInfo& info);
  Napi::Value Decrypt(const Napi::CallbackInfo& info);
  Napi::Value Encrypt(const Napi::CallbackInfo& info);
  Napi::Value IsBusy(const Napi::CallbackInfo& info);
  Napi::Value IsLocked(const Napi::CallbackInfo& info);

 private:
  // connectBox with a callback.
  Napi::Value ConnectBoxLater(const Napi::CallbackInfo& info);

  std::shared_ptr<kestrin> device;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_INTERFACE_H
