// A watcher: one plug source polled by the context's loop (uv_poll_t), and
// the script callback it tells. watchBoxes(onEvent) returns an object with
// close(), or an error text when no source could be opened, or undefined
// without a function. onEvent('attach' | 'detach', serial, boxType, path)
// for each box of the known identifier pairs; serial as the listing shows it
// (null where the listing shows no entry); onEvent('error', text, ended)
// when events were lost (ended false: the watching goes on) or the source
// failed (ended true: the watcher is closed).
#include "binding/plug_watcher.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <uv.h>

#include "binding/async_frame.h"
#include "binding/plug_source.h"
#include "kestrin/kestrin.h"

namespace LibKestrin {

namespace {

// Events taken in one turn of the loop; the rest wait for the next.
constexpr std::size_t kEventsPerTurn = 64;

class PlugWatcher;

// What one context keeps: its watchers still open, closed by its teardown.
struct WatcherContext {
  std::set<PlugWatcher*> open;
  Napi::FunctionReference constructor;
};

thread_local WatcherContext* watcherContext = nullptr;

std::unique_ptr<PlugSource> OpenSource(std::string& error) {
  bool offered = false;
  std::unique_ptr<PlugSource> source = OpenSimPlugSource(error, offered);
  if (offered) return source;
  return OpenSystemPlugSource(error);
}

class PlugWatcher : public Napi::ObjectWrap<PlugWatcher> {
 public:
  // Built by watchBoxes only; called without `new` it builds nothing.
  explicit PlugWatcher(const Napi::CallbackInfo& info) : Napi::ObjectWrap<PlugWatcher>(info) {}
  ~PlugWatcher() override { closeForTeardown(); }

  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info) {
    return info.Env().Undefined();
  }

  Napi::Value Close(const Napi::CallbackInfo& info) {
    close();
    return info.Env().Undefined();
  }

  // Starts watching with `source`, telling `callback`; held alive until
  // closed.
  bool start(Napi::Env env, std::unique_ptr<PlugSource> opened, Napi::Function callback) {
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok) return false;
    source = std::move(opened);
    onEvent = Napi::Persistent(callback);
    resource = std::make_unique<Napi::AsyncContext>(env, "kestrin:watchBoxes", Value());
    probe.make(env);
    poll = new uv_poll_t();
    poll->data = this;
#ifdef _WIN32
    // libuv polls only sockets on Windows: the source's number is one.
    uv_poll_init_socket(loop, poll, static_cast<uv_os_sock_t>(source->fd()));
#else
    uv_poll_init(loop, poll, source->fd());
#endif
    uv_poll_start(poll, UV_READABLE, Readable);
    watcherContext->open.insert(this);
    Ref();
    return true;
  }

  // Stops and lets go of the source; calls nothing of script. Idempotent.
  void close() {
    if (poll == nullptr) return;
    stopPolling();
    if (watcherContext != nullptr) watcherContext->open.erase(this);
    // Its destruction tells the async hooks, which needs a context of Node:
    // here there is one, where the engine's reclaiming of the object may
    // come while script of any other context runs.
    resource.reset();
    Unref();
  }

  // The context ends: nothing more is told, and the object is left to the
  // engine's own teardown.
  void closeForTeardown() {
    if (poll != nullptr) stopPolling();
    probe.reset();
  }

 private:
  // The poll handle goes (freed once libuv has closed it), and the source with it.
  void stopPolling() {
    uv_poll_stop(poll);
    uv_close(reinterpret_cast<uv_handle_t*>(poll),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_poll_t*>(handle); });
    poll = nullptr;
    source.reset();
  }

  static void Readable(uv_poll_t* handle, int status, int /*events*/) {
    static_cast<PlugWatcher*>(handle->data)->readable(status);
  }

  void readable(int status) {
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    // Once the context has begun to end nothing may be told any more: the
    // teardown closes the handle.
    if (!probe.runs(env)) {
      uv_poll_stop(poll);
      return;
    }
    std::vector<PlugEvent> events;
    std::string error;
    PlugSource::Taken taken = PlugSource::Taken::kFailed;
    if (status < 0) {
      error = std::string("watching plug events failed: ") + uv_strerror(status);
    } else {
      try {
        taken = source->take(events, kEventsPerTurn, error);
      } catch (const std::bad_alloc&) {
        taken = PlugSource::Taken::kLost;
        error = "plug events were lost (no memory for them)";
      }
    }
    // The callback may close this watcher (and the engine reclaim it): each
    // call first checks that it is still open.
    for (const PlugEvent& event : events) {
      if (poll == nullptr) return;
      tell(env, event);
    }
    if (taken == PlugSource::Taken::kAll || poll == nullptr) return;
    if (taken == PlugSource::Taken::kFailed) {
      // Told while its resource lasts, then closed (if the callback has not
      // closed it already).
      tellError(env, error, true);
      close();
      return;
    }
    tellError(env, error, false);
  }

  void tell(Napi::Env env, const PlugEvent& event) {
    const int boxType = kestrin::boxTypeOf(event.vendorId, event.productId);
    if (boxType == kestrin_codes::box_type::kUnknown) return;
    std::string serial;
    const bool listed = event.hasSerial && kestrin::listedSerial(event.serial.c_str(), serial);
    call(env, {Napi::String::New(env, event.attached ? "attach" : "detach"),
               listed ? Napi::Value(Napi::String::New(env, serial)) : env.Null(),
               Napi::Number::New(env, boxType), Napi::String::New(env, event.path)});
  }

  void tellError(Napi::Env env, const std::string& error, bool ended) {
    call(env, {Napi::String::New(env, "error"), Napi::String::New(env, error),
               Napi::Boolean::New(env, ended)});
  }

  void call(Napi::Env env, std::initializer_list<napi_value> args) {
    if (onEvent.IsEmpty() || !resource) return;
    onEvent.Value().MakeCallback(Value(), args, *resource);
    if (!env.IsExceptionPending()) return;
    // An exception of the callback is the application's: reported as any
    // uncaught one, not swallowed here; unless the context is ending, which
    // is what stopped the callback.
    Napi::Error thrown = env.GetAndClearPendingException();
    if (probe.runs(env)) napi_fatal_exception(env, thrown.Value());
  }

  std::unique_ptr<PlugSource> source;
  uv_poll_t* poll = nullptr;
  Napi::FunctionReference onEvent;
  ScriptProbe probe;
  std::unique_ptr<Napi::AsyncContext> resource;
};

// The context is going away: its watchers stop, none calls script again.
void TearDown(void* arg) {
  auto* context = static_cast<WatcherContext*>(arg);
  std::set<PlugWatcher*> open;
  open.swap(context->open);
  for (PlugWatcher* watcher : open) watcher->closeForTeardown();
  context->constructor.Reset();
  if (watcherContext == context) watcherContext = nullptr;
  delete context;
}

Napi::Value WatchBoxes(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction() || watcherContext == nullptr)
    return env.Undefined();
  std::string error;
  std::unique_ptr<PlugSource> source;
  try {
    source = OpenSource(error);
  } catch (const std::bad_alloc&) {
    error = "no memory for a watcher";
  }
  if (!source) return Napi::String::New(env, error.empty() ? "no plug events to be had" : error);
  Napi::Object object = watcherContext->constructor.New({});
  if (env.IsExceptionPending() || object.IsEmpty()) return Napi::Value();
  if (!PlugWatcher::Unwrap(object)->start(env, std::move(source), info[0].As<Napi::Function>()))
    return env.Undefined();
  return object;
}

}  // namespace

void InitPlugWatcher(Napi::Env env, Napi::Object exports) {
  if (watcherContext == nullptr) {
    auto* context = new WatcherContext();
    if (napi_add_env_cleanup_hook(env, TearDown, context) != napi_ok) {
      delete context;
      return;
    }
    watcherContext = context;
  }
  Napi::Function watcherClass = PlugWatcher::DefineClass(
      env, "BoxWatch",
      {PlugWatcher::InstanceMethod<&PlugWatcher::Close>(
          "close", static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                         napi_configurable))});
  watcherContext->constructor = Napi::Persistent(watcherClass);
  exports.Set("watchBoxes", Napi::Function::New(env, WatchBoxes));
}

}  // namespace LibKestrin
