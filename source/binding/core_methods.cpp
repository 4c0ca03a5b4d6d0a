// The promise layer's internal interface (core.h): functions on a frozen
// object under Symbol.for('kestrin.core'), each taking a KestrinInterface
// instance and plain values, doing its waits and exchanges on the addon's
// threads and answering its callback with numbers and objects. What they
// return at once: true (or, for upload, its withdraw function) once the work
// is queued and the callback will come; otherwise a state:: code telling
// why nothing was queued (no box object, locked), or false for a refused
// argument or memory that could not be had. Nothing here throws.
#include "binding/core.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "binding/answer_worker.h"
#include "binding/arguments.h"
#include "binding/async_frame.h"
#include "binding/core_upload_worker.h"
#include "binding/firmware_update_worker.h"
#include "binding/interface.h"
#include "binding/registered_symbol.h"
#include "binding/work_queue.h"
#include "kestrin/lock_hold.h"

namespace LibKestrin {

namespace {

namespace state = kestrin_codes::state;
namespace version = kestrin_codes::version;

// Largest size or version an update takes (they travel as int32).
constexpr double kMaxInt32 = 2147483647.0;

Napi::Value Refused(Napi::Env env) { return Napi::Boolean::New(env, false); }

// The instance of argument 0 and its device; nullptr without an instance.
KestrinInterface* InstanceArgument(const Napi::CallbackInfo& info) {
  return info.Length() > 0 ? KestrinInterface::Of(info.Env(), info[0]) : nullptr;
}

bool FunctionArgument(const Napi::CallbackInfo& info, std::size_t index) {
  return index < info.Length() && info[index].IsFunction();
}

// A whole number in [min, kMaxInt32] read from `object[name]`, `fallback`
// when it is undefined.
bool WholeMember(Napi::Env env, Napi::Object object, const char* name, int min, int fallback,
                 int& value) {
  Napi::Value member = object.Get(name);
  if (env.IsExceptionPending()) {
    env.GetAndClearPendingException();
    return false;
  }
  if (member.IsUndefined()) {
    value = fallback;
    return true;
  }
  if (!member.IsNumber()) return false;
  const double number = member.As<Napi::Number>().DoubleValue();
  if (!(number >= min && number <= kMaxInt32) ||
      number != static_cast<double>(static_cast<int>(number)))
    return false;
  value = static_cast<int>(number);
  return true;
}

// A text member (empty when undefined, or null where `nullable`); `given`
// tells whether it was a string.
bool TextMember(Napi::Env env, Napi::Object object, const char* name, bool nullable,
                std::string& text, bool& given) {
  Napi::Value member = object.Get(name);
  if (env.IsExceptionPending()) {
    env.GetAndClearPendingException();
    return false;
  }
  given = member.IsString();
  if (!given) {
    text.clear();
    return member.IsUndefined() || (nullable && member.IsNull());
  }
  return TextValue(env, member, text);
}

// versions(instance, callback): callback({ bootLoader, firmware }). The
// status reply of the state query fills the cache both are read from; a box
// that did not answer it has versions that could not be read.
Napi::Value Versions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  KestrinInterface* instance = InstanceArgument(info);
  if (instance == nullptr || !FunctionArgument(info, 1)) return Refused(env);
  std::shared_ptr<kestrin> held = instance->heldDevice();
  const BoxVersions unread{version::kNoAnswer, version::kNoAnswer};
  return Napi::Boolean::New(env, QueueAnswerFor<BoxVersions>(
                                     env, info[0].As<Napi::Object>(), info[1].As<Napi::Function>(),
                                     kFirmwareVersionResource, unread, [held, unread] {
                                       if (StateCode(held.get()) == state::kNotConnected)
                                         return unread;
                                       return VersionsOf(held.get());
                                     }));
}

// list(callback): callback([{ serial, type, inUse }, ...]).
Napi::Value List(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!FunctionArgument(info, 0)) return Refused(env);
  return Napi::Boolean::New(
      env, QueueAnswerFor<BoxListing>(env, Napi::Object(), info[0].As<Napi::Function>(),
                                      kBoxListResource, BoxListing{},
                                      [] { return BoxListing{kestrin::listedBoxes()}; }));
}

// upload(instance, envelope, live, callback): the wait for an idle box, the
// clearing of old output and the upload, on an addon thread
// (core_upload_worker.h). Returns the function that withdraws it.
Napi::Value Upload(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  KestrinInterface* instance = InstanceArgument(info);
  if (instance == nullptr || info.Length() != 4 || !info[1].IsString() || !info[2].IsBoolean() ||
      !info[3].IsFunction())
    return Refused(env);
  std::shared_ptr<kestrin> held = instance->heldDevice();
  if (!held) return Napi::Number::New(env, state::kNoDevice);
  if (held->isUpdating()) return Napi::Number::New(env, state::kLocked);
  // The envelope ends at its first zero character, as processProcedure reads it.
  std::string envelope;
  if (!TextArgument(info, 1, envelope)) return Refused(env);
  envelope.resize(std::strlen(envelope.c_str()));
  const bool live = info[2].As<Napi::Boolean>().Value();

  Napi::Value withdraw;
  CoreUploadWorker* worker = nullptr;
  RunGuarded(
      [&] {
        auto phase = std::make_shared<std::atomic<int>>(CoreUploadWorker::kWaiting);
        Napi::Function function =
            Napi::Function::New(env, [phase](const Napi::CallbackInfo& call) -> Napi::Value {
              return Napi::Boolean::New(call.Env(), CoreUploadWorker::Withdraw(*phase));
            });
        if (env.IsExceptionPending()) return;
        worker = new CoreUploadWorker(env, info[3].As<Napi::Function>(), held, std::move(envelope),
                                      live, phase);
        QueueWorkerOf(info[0].As<Napi::Object>(), worker);
        withdraw = function;
      },
      [&] { delete worker; });
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  return withdraw.IsEmpty() ? Refused(env) : withdraw;
}

// update(instance, { firmware, firmwareSize, firmwareVersion, bootLoader,
// bootLoaderSize, bootLoaderVersion }, callback[, progress]): the update
// worker's result as a number (update_result::); `progress` gets its
// reports as updateBox's does. A bootLoader text selects two images.
Napi::Value Update(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  KestrinInterface* instance = InstanceArgument(info);
  if (instance == nullptr || info.Length() < 3 || info.Length() > 4 || !info[1].IsObject() ||
      !info[2].IsFunction())
    return Refused(env);
  const bool reports = info.Length() == 4 && !info[3].IsUndefined();
  if (reports && !info[3].IsFunction()) return Refused(env);
  Napi::Object images = info[1].As<Napi::Object>();
  std::string firmware;
  std::string bootLoader;
  bool firmwareGiven = false;
  bool twoImages = false;
  int firmwareSize = 0;
  int firmwareVersion = version::kUnknown;
  int bootLoaderSize = 0;
  int bootLoaderVersion = version::kUnknown;
  if (!TextMember(env, images, "firmware", false, firmware, firmwareGiven) ||
      !TextMember(env, images, "bootLoader", true, bootLoader, twoImages) ||
      !WholeMember(env, images, "firmwareSize", 0, 0, firmwareSize) ||
      !WholeMember(env, images, "firmwareVersion", version::kUnknown, version::kUnknown,
                   firmwareVersion) ||
      !WholeMember(env, images, "bootLoaderSize", 0, 0, bootLoaderSize) ||
      !WholeMember(env, images, "bootLoaderVersion", version::kUnknown, version::kUnknown,
                   bootLoaderVersion))
    return Refused(env);
  if (!twoImages) {
    bootLoaderSize = -1;
    bootLoaderVersion = version::kUnknown;
  }
  std::shared_ptr<kestrin> held = instance->heldDevice();
  if (!held) return Napi::Number::New(env, state::kNoDevice);
  if (held->isLocked()) return Napi::Number::New(env, state::kLocked);

  LockHold lock(*held, LockHold::kUpdate);
  bool queued = false;
  FirmwareUpdateWorker* worker = nullptr;
  RunGuarded(
      [&] {
        worker =
            new FirmwareUpdateWorker(env, held, info[2].As<Napi::Function>(), std::move(firmware),
                                     firmwareSize, firmwareVersion, std::move(bootLoader),
                                     bootLoaderSize, bootLoaderVersion, std::move(lock));
        worker->AnswerWithNumber();
        if (reports) worker->ReportProgressTo(info[3].As<Napi::Function>());
        QueueWorkerOf(info[0].As<Napi::Object>(), worker);
        queued = true;
      },
      [&] { delete worker; });
  return Napi::Boolean::New(env, queued);
}

template <typename T>
T Frozen(Napi::Env env, T object) {
  napi_object_freeze(env, object);
  return object;
}

}  // namespace

Napi::Value ScriptValue(Napi::Env env, const BoxVersions& versions) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("bootLoader", Napi::Number::New(env, versions.bootLoader));
  object.Set("firmware", Napi::Number::New(env, versions.firmware));
  return object;
}

Napi::Value ScriptValue(Napi::Env env, const BoxListing& listing) {
  Napi::Array boxes = Napi::Array::New(env, listing.boxes.size());
  uint32_t index = 0;
  for (const kestrin::ListedBox& box : listing.boxes) {
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("serial", StringFromBytes(env, box.serial));
    entry.Set("type", Napi::Number::New(env, box.type));
    entry.Set("inUse", Napi::Boolean::New(env, box.inUse));
    boxes.Set(index++, entry);
  }
  return boxes;
}

void InitCore(Napi::Env env, Napi::Object exports) {
  Napi::Object core = Napi::Object::New(env);
  core.Set("versions", Napi::Function::New(env, Versions, "versions"));
  core.Set("list", Napi::Function::New(env, List, "list"));
  core.Set("upload", Napi::Function::New(env, Upload, "upload"));
  core.Set("update", Napi::Function::New(env, Update, "update"));
  // Keyed by a symbol: the module's names stay those of the script API.
  exports.Set(RegisteredSymbol(env, "kestrin.core"), Frozen(env, core));
}

}  // namespace LibKestrin
