// watchBoxes(onEvent): the boxes that come and go, told to a callback as they
// do, from the kernel's device events (or the virtual box's, see
// plug_source.h), watched by the context's own event loop: no thread, no
// polling, no USB traffic.
#ifndef KESTRIN_BINDING_PLUG_WATCHER_H
#define KESTRIN_BINDING_PLUG_WATCHER_H

#include <napi.h>

namespace LibKestrin {

// Sets exports.watchBoxes for the current context.
void InitPlugWatcher(Napi::Env env, Napi::Object exports);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_PLUG_WATCHER_H
