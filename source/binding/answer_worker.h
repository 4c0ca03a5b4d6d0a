// The callback forms of the synchronous methods that talk to a box or list
// boxes (getState, getFirmwareVersion, getBoxList, connectBox, close): the
// same answer from the same exchanges, worked out on one of the addon's
// threads instead of the event loop, as terminateLua(callback) stops a script.
#ifndef KESTRIN_BINDING_ANSWER_WORKER_H
#define KESTRIN_BINDING_ANSWER_WORKER_H

#include <functional>
#include <string>
#include <utility>

#include <napi.h>

#include "binding/addon_worker.h"
#include "binding/async_frame.h"
#include "binding/work_queue.h"

namespace LibKestrin {

// The script value of an answer, made on the loop thread.
Napi::Value ScriptValue(Napi::Env env, int number);
Napi::Value ScriptValue(Napi::Env env, bool flag);
Napi::Value ScriptValue(Napi::Env env, const std::string& text);

template <typename Answer>
class AnswerWorker : public AddonWorker {
 public:
  // `work` runs on an addon thread and touches no script value; what it
  // needs it holds itself (the device by shared ownership). `settle`, when
  // given, runs on the loop thread just before the callback. Should `work`
  // throw (memory that cannot be had), the callback gets `fallback`.
  AnswerWorker(Napi::Env env, Napi::Function callback, const char* resourceName, Answer fallback,
               std::function<Answer()> work, std::function<void(const Answer&)> settle)
      : AddonWorker(env, callback),
        resourceName(resourceName),
        answer(fallback),
        fallback(std::move(fallback)),
        work(std::move(work)),
        settle(std::move(settle)) {}

  void Execute() override {
    RunGuarded([this] { answer = work(); }, [this] { answer = fallback; });
  }

 protected:
  void HandleOKCallback() override {
    const Napi::Env env = Env();
    if (settle) settle(answer);
    InvokeInAsyncContext(env, Callback(), resourceName, {ScriptValue(env, answer)});
  }

 private:
  const char* resourceName;
  Answer answer;
  Answer fallback;
  std::function<Answer()> work;
  std::function<void(const Answer&)> settle;
};

// Queues `work` with `receiver` (may be empty: nothing kept alive) held
// until the callback has run: true once queued; false when memory for it
// cannot be had, and then the callback is never called.
template <typename Answer>
bool QueueAnswerFor(Napi::Env env, Napi::Object receiver, Napi::Function function,
                    const char* resourceName, Answer fallback, std::function<Answer()> work,
                    std::function<void(const Answer&)> settle = nullptr) {
  bool queued = false;
  AnswerWorker<Answer>* worker = nullptr;
  RunGuarded(
      [&] {
        worker = new AnswerWorker<Answer>(env, function, resourceName, std::move(fallback),
                                          std::move(work), std::move(settle));
        if (receiver.IsEmpty()) {
          QueueOnAddonThread(env, worker);
        } else {
          QueueWorkerOf(receiver, worker);
        }
        queued = true;
      },
      [&] { delete worker; });
  return queued;
}

// Queues `work` as the callback form of the method `info` belongs to (the
// method's answer); the instance is kept until the callback has run.
template <typename Answer>
bool QueueAnswer(const Napi::CallbackInfo& info, Napi::Function function, const char* resourceName,
                 Answer fallback, std::function<Answer()> work,
                 std::function<void(const Answer&)> settle = nullptr) {
  return QueueAnswerFor<Answer>(info.Env(), info.This().As<Napi::Object>(), function, resourceName,
                                std::move(fallback), std::move(work), std::move(settle));
}

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ANSWER_WORKER_H
