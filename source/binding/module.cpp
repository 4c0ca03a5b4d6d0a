// The addon's entry. It is context-aware, so the main thread and every worker
// thread can load it; each context builds its own class.
#include <mutex>

#include <nan.h>
#include <tomcrypt.h>

#include "binding/code_table.h"
#include "binding/interface.h"
#include "binding/plug_watcher.h"
#include "binding/trace_output.h"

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

NAN_MODULE_INIT(InitKestrin) {
  std::call_once(libraryInitialisation, [] {
    register_cipher(&aes_desc);
    kestrin::initHidapi();
  });
  LibKestrin::KestrinInterface::Init(target);
  LibKestrin::InitTrace(target);
  LibKestrin::ExportCodeTable(target);
  LibKestrin::InitPlugWatcher(target);
}

}  // namespace

// The macro defines the entry with parameters the addon does not use.
NAN_MODULE_WORKER_ENABLED(kestrin, InitKestrin)  // NOLINT(misc-unused-parameters)
