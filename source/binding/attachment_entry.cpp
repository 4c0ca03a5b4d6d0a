// The registry through which the virtual box attaches (attachment_entry.h).
#include "binding/attachment_entry.h"

#include <mutex>

#include "binding/registered_symbol.h"
#include "kestrin/hid_calls.h"

namespace LibKestrin {

namespace {

std::mutex attaching;

// Takes an attachment for the process: the calls of its boxes are set up
// once, as the system's are when the addon loads.
bool AttachFrom(Napi::Env env, Napi::Value value) {
  if (!value.IsExternal()) return false;
  bool tagged = false;
  if (napi_check_object_type_tag(env, value, &kAttachmentTag, &tagged) != napi_ok || !tagged)
    return false;
  const auto* attachment =
      static_cast<const kestrin_io::Attachment*>(value.As<Napi::External<void>>().Data());
  std::lock_guard<std::mutex> guard(attaching);
  if (kestrin_io::attached() == attachment) return true;
  if (!kestrin_io::attach(attachment)) return false;
  attachment->hid->init();
  return true;
}

Napi::Value Attach(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), info.Length() > 0 && AttachFrom(info.Env(), info[0]));
}

}  // namespace

bool InitAttachment(Napi::Env env) {
  Napi::Object global = env.Global();
  const Napi::Value key = RegisteredSymbol(env, "kestrin.attach");
  Napi::Value held = global.Get(key);
  if (env.IsExceptionPending()) {
    env.GetAndClearPendingException();
    return false;
  }
  Napi::Object registry;
  if (held.IsObject()) {
    registry = held.As<Napi::Object>();
  } else {
    registry = Napi::Object::New(env);
    napi_property_descriptor slot{nullptr, key,      nullptr,           nullptr,
                                  nullptr, registry, napi_configurable, nullptr};
    if (napi_define_properties(env, global, 1, &slot) != napi_ok) {
      if (env.IsExceptionPending()) env.GetAndClearPendingException();
      return false;
    }
  }
  Napi::Value addons = registry.Get("addons");
  if (!addons.IsArray()) {
    addons = Napi::Array::New(env);
    registry.Set("addons", addons);
  }
  Napi::Array list = addons.As<Napi::Array>();
  list.Set(list.Length(), Napi::Function::New<Attach>(env, "attach"));
  Napi::Value attachment = registry.Get("attachment");
  if (env.IsExceptionPending()) {
    env.GetAndClearPendingException();
    return false;
  }
  if (!attachment.IsUndefined()) AttachFrom(env, attachment);
  return true;
}

}  // namespace LibKestrin
