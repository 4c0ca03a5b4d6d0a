// The addon's entry. It is context-aware, so the main thread and every worker
// thread can load it; each context builds its own class.
#include <mutex>

#include <nan.h>
#include <tomcrypt.h>

#include "binding/interface.h"

namespace {

// The envelope code finds the cipher by the name "aes". LibTomCrypt's
// registry is process-wide and, in this build, unguarded: register once,
// before any context can use it, however many contexts load the addon.
std::once_flag aesRegistration;

NAN_MODULE_INIT(InitKestrin) {
  std::call_once(aesRegistration, [] { register_cipher(&aes_desc); });
  LibKestrin::KestrinInterface::Init(target);
}

}  // namespace

NAN_MODULE_WORKER_ENABLED(kestrin, InitKestrin)
