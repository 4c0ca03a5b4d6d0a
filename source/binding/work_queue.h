// Where the workers run: on threads the addon owns instead of Node's pool.
// A worker waiting for a box (a result fetch between polls, a live poll's
// delay, an update waiting for a restart) would otherwise hold one of the
// pool's few threads that file access, DNS, zlib and crypto share.
//
// A worker (addon_worker.h) runs Execute on another thread, then
// WorkComplete and Destroy on the loop of the context that queued it, in the
// order the workers finished.
// Once that context has begun to end, a worker is only destroyed: neither its
// callback nor anything else of it enters JavaScript, which the engine no
// longer runs there.
#ifndef KESTRIN_BINDING_WORK_QUEUE_H
#define KESTRIN_BINDING_WORK_QUEUE_H

#include <napi.h>

#include "binding/addon_worker.h"

namespace LibKestrin {

// Runs `worker` off the pool. Until its completion has run, the current
// context's loop stays alive, as for queued pool work; nothing keeps the
// loop alive while no worker is in flight.
void QueueOnAddonThread(Napi::Env env, AddonWorker* worker);

// QueueOnAddonThread, keeping `receiver` (the script object whose method
// queued it) alive until the worker is destroyed: an instance the script no
// longer references is not reclaimed, and its box not let go, while work it
// started is in flight.
void QueueWorkerOf(Napi::Object receiver, AddonWorker* worker);

// What a running worker hands to the loop of the context that queued it
// before it completes (an update's progress). A notice is listed at most
// once however often it is posted before its delivery: one pending call
// each, whatever the worker's pace.
class LoopNotice {
 public:
  virtual ~LoopNotice() = default;
  // On the loop thread, while that context runs JavaScript, with a handle
  // scope open; before the completion of the worker that posted it.
  virtual void Deliver() = 0;

 private:
  friend void PostNotice(LoopNotice* notice);
  friend struct NoticeAccess;
  bool listed = false;  // under the context's lock
};

// From a worker's Execute only (on the addon's thread running it). The
// notice must live until that worker is destroyed; a context that has
// begun to end drops it undelivered.
void PostNotice(LoopNotice* notice);

// The current context ends (its teardown, process exit): its workers that
// no thread has started are dropped, destroyed on its loop without having
// run and without their callbacks, so that its end waits only for its own
// work already running, never for threads other contexts hold; workers that
// finish from now on are destroyed without their callbacks.
void EndContextWork();

// True while a worker queued by the current context has not completed.
bool ContextWorkPending();

// Blocks until no worker of the current context is in its Execute (after
// EndContextWork, only those a thread had started). For process exit, where
// the loop runs no more completions and the process must not unload what a
// running worker still uses.
void WaitForContextExecutes();

// Closes the current context's completion handle, then calls done(arg).
// Only once ContextWorkPending() is false; calls done at once if this
// context never queued anything.
void CloseContextWork(void (*done)(void*), void* arg);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_WORK_QUEUE_H
