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

#include <node.h>
#include <uv.h>

#include "binding/plug_source.h"
#include "kestrin/kestrin.h"

namespace LibKestrin {

namespace {

// Events taken in one turn of the loop; the rest wait for the next.
constexpr std::size_t kEventsPerTurn = 64;

// Deleted through Nan::ObjectWrap's virtual destructor only.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class PlugWatcher;

// What one context keeps: its watchers still open, closed by its teardown.
struct WatcherContext {
  std::set<PlugWatcher*> open;
  Nan::Persistent<v8::Function> constructor;
};

thread_local WatcherContext* watcherContext = nullptr;

std::unique_ptr<PlugSource> OpenSource(std::string& error) {
  bool offered = false;
  std::unique_ptr<PlugSource> source = OpenSimPlugSource(error, offered);
  if (offered) return source;
  return OpenUdevPlugSource(error);
}

// Deleted through Nan::ObjectWrap's virtual destructor only.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class PlugWatcher : public Nan::ObjectWrap {
 public:
  static NAN_METHOD(New) {
    if (!info.IsConstructCall()) return;
    auto* watcher = new PlugWatcher();
    watcher->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  static NAN_METHOD(Close) {
    v8::Local<v8::Object> holder = info.Holder();
    if (holder.IsEmpty() || holder->InternalFieldCount() < 1) return;
    Nan::ObjectWrap::Unwrap<PlugWatcher>(holder)->close();
  }

  // Starts watching with `source`, telling `callback`; held alive until
  // closed.
  void start(std::unique_ptr<PlugSource> opened, v8::Local<v8::Function> callback) {
    source = std::move(opened);
    onEvent.Reset(callback);
    resource.reset(new Nan::AsyncResource("kestrin:watchBoxes", handle()));
    poll = new uv_poll_t();
    poll->data = this;
    uv_poll_init(Nan::GetCurrentEventLoop(), poll, source->fd());
    uv_poll_start(poll, UV_READABLE, Readable);
    watcherContext->open.insert(this);
    Ref();
  }

  // Stops and lets go of the source; calls nothing of script. Idempotent.
  void close() {
    if (poll == nullptr) return;
    stopPolling();
    if (watcherContext != nullptr) watcherContext->open.erase(this);
    Unref();
  }

  // The context ends: nothing more is told, and the object is left to the
  // engine's own teardown.
  void closeForTeardown() {
    if (poll != nullptr) stopPolling();
  }

 private:
  PlugWatcher() = default;
  ~PlugWatcher() override { closeForTeardown(); }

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

  // Whether script may be entered now: once the context has begun to end
  // (worker.terminate(), its teardown's last turns of the loop) the engine
  // refuses every call, and a callback, or the async hooks its resource
  // calls, would fail loudly. The probe is a function of script: the engine
  // still calls a native one then.
  bool scriptRuns() {
    if (v8::Isolate::GetCurrent()->IsExecutionTerminating()) return false;
    if (probe.IsEmpty()) {
      Nan::TryCatch failed;
      Nan::MaybeLocal<Nan::BoundScript> script =
          Nan::CompileScript(Nan::New("(function () {})").ToLocalChecked());
      if (script.IsEmpty()) return false;
      Nan::MaybeLocal<v8::Value> made = Nan::RunScript(script.ToLocalChecked());
      if (made.IsEmpty() || !made.ToLocalChecked()->IsFunction()) return false;
      probe.Reset(made.ToLocalChecked().As<v8::Function>());
    }
    Nan::TryCatch refused;
    return !Nan::Call(Nan::New(probe), Nan::GetCurrentContext()->Global(), 0, nullptr).IsEmpty();
  }

  void readable(int status) {
    Nan::HandleScope scope;
    if (!scriptRuns()) {
      // Nothing may be told any more: the teardown closes the handle.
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
      tell(event);
    }
    if (taken == PlugSource::Taken::kAll || poll == nullptr) return;
    if (taken == PlugSource::Taken::kFailed) {
      // Kept alive for the call: close() lets go of the last reference.
      v8::Local<v8::Object> self = handle();
      close();
      tellError(self, error, true);
      return;
    }
    tellError(handle(), error, false);
  }

  void tell(const PlugEvent& event) {
    const int boxType = kestrin::boxTypeOf(event.vendorId, event.productId);
    if (boxType == kestrin_codes::box_type::kUnknown) return;
    std::string serial;
    const bool listed = event.hasSerial && kestrin::listedSerial(event.serial.c_str(), serial);
    v8::Local<v8::Value> argv[] = {
        Nan::New(event.attached ? "attach" : "detach").ToLocalChecked(),
        listed ? v8::Local<v8::Value>(Nan::New(serial).ToLocalChecked())
               : v8::Local<v8::Value>(Nan::Null()),
        Nan::New(boxType),
        Nan::New(event.path).ToLocalChecked(),
    };
    call(handle(), 4, argv);
  }

  void tellError(v8::Local<v8::Object> self, const std::string& error, bool ended) {
    v8::Local<v8::Value> argv[] = {Nan::New("error").ToLocalChecked(),
                                   Nan::New(error).ToLocalChecked(), Nan::New(ended)};
    call(self, 3, argv);
  }

  void call(v8::Local<v8::Object> self, int argc, v8::Local<v8::Value>* argv) {
    if (onEvent.IsEmpty() || !resource) return;
    Nan::TryCatch thrown;
    Nan::Callback callback(Nan::New(onEvent));
    callback.Call(self, argc, argv, resource.get());
    // An exception of the callback is the application's: reported as any
    // uncaught one, not swallowed here.
    if (thrown.HasCaught()) {
      if (!thrown.CanContinue()) return;
      Nan::FatalException(thrown);
    }
  }

  std::unique_ptr<PlugSource> source;
  uv_poll_t* poll = nullptr;
  Nan::Global<v8::Function> onEvent;
  Nan::Global<v8::Function> probe;
  std::unique_ptr<Nan::AsyncResource> resource;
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

NAN_METHOD(WatchBoxes) {
  if (info.Length() < 1 || !info[0]->IsFunction() || watcherContext == nullptr) return;
  std::string error;
  std::unique_ptr<PlugSource> source;
  try {
    source = OpenSource(error);
  } catch (const std::bad_alloc&) {
    error = "no memory for a watcher";
  }
  if (!source) {
    info.GetReturnValue().Set(
        Nan::New(error.empty() ? "no plug events to be had" : error).ToLocalChecked());
    return;
  }
  Nan::MaybeLocal<v8::Object> object = Nan::NewInstance(Nan::New(watcherContext->constructor));
  if (object.IsEmpty()) return;
  Nan::ObjectWrap::Unwrap<PlugWatcher>(object.ToLocalChecked())
      ->start(std::move(source), info[0].As<v8::Function>());
  info.GetReturnValue().Set(object.ToLocalChecked());
}

}  // namespace

void InitPlugWatcher(v8::Local<v8::Object> exports) {
  if (watcherContext == nullptr) {
    watcherContext = new WatcherContext();
    node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), TearDown, watcherContext);
  }
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(PlugWatcher::New);
  tpl->SetClassName(Nan::New("BoxWatch").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "close", PlugWatcher::Close);
  watcherContext->constructor.Reset(Nan::GetFunction(tpl).ToLocalChecked());
  Nan::Set(exports, Nan::New("watchBoxes").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(WatchBoxes)).ToLocalChecked());
}

}  // namespace LibKestrin
