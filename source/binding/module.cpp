// The addon's entry. It is context-aware, so the main thread and every worker
// thread can load it; each context builds its own class.
#include <mutex>

#include <napi.h>
#include <tomcrypt.h>

#include "binding/attachment_entry.h"
#include "binding/code_table.h"
#include "binding/core.h"
#include "binding/interface.h"
#include "binding/plug_watcher.h"
#include "binding/trace_output.h"
#include "kestrin/hid_calls.h"
#include "kestrin/hid_system.h"

namespace {

// Process-wide state of the libraries, set up once, before any context can
// use it, however many contexts load the addon: the envelope code finds the
// cipher by the name "aes" in LibTomCrypt's registry, which is unguarded in
// this build, and hidapi would otherwise initialise itself lazily, unguarded,
// on the first listing or open of whichever thread (main or worker) comes
// first. hidapi is never shut down: other contexts may still use it, and the
// process's end releases it. Should its initialisation fail, hidapi tries
// again by itself on first use, as it would have without this.
std::once_flag libraryInitialisation;

Napi::Object InitKestrin(Napi::Env env, Napi::Object exports) {
  // The system's hidapi, unless the virtual box was attached before the
  // addon loaded: then only its calls are set up (on attaching).
  std::call_once(libraryInitialisation, [] {
    register_cipher(&aes_desc);
    kestrin_io::useBase(&kestrin_io::systemHid());
  });
  const bool attachedBefore = kestrin_io::attached() != nullptr;
  LibKestrin::InitAttachment(env);
  static std::once_flag systemInitialisation;
  if (!attachedBefore && kestrin_io::attached() == nullptr)
    std::call_once(systemInitialisation, [] { kestrin::initHidapi(); });
  LibKestrin::KestrinInterface::Init(env, exports);
  LibKestrin::InitTrace(env, exports);
  LibKestrin::ExportCodeTable(env, exports);
  LibKestrin::InitCore(env, exports);
  LibKestrin::InitPlugWatcher(env, exports);
  return exports;
}

}  // namespace

// A Node-API module is loaded once per context (the main thread, each
// worker thread), each with its own exports.
NODE_API_MODULE(kestrin, InitKestrin)
