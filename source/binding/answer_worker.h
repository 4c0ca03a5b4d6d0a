// The callback forms of the synchronous methods that talk to a box or list
// boxes (getState, getFirmwareVersion, getBoxList, connectBox, close): the
// same answer from the same exchanges, worked out on one of the addon's
// threads instead of the event loop, as terminateLua(callback) stops a script.
#ifndef KESTRIN_BINDING_ANSWER_WORKER_H
#define KESTRIN_BINDING_ANSWER_WORKER_H

#include <functional>
#include <string>
#include <utility>

#include <nan.h>

#include "binding/async_frame.h"

namespace LibKestrin {

// The script value of an answer, made on the loop thread.
v8::Local<v8::Value> ScriptValue(int number);
v8::Local<v8::Value> ScriptValue(bool flag);
v8::Local<v8::Value> ScriptValue(const std::string& text);

template <typename Answer>
class AnswerWorker : public Nan::AsyncWorker {
 public:
  // `work` runs on an addon thread and touches no script value; what it
  // needs it holds itself (the device by shared ownership). `settle`, when
  // given, runs on the loop thread just before the callback. Should `work`
  // throw (memory that cannot be had), the callback gets `fallback`.
  AnswerWorker(Nan::Callback* callback, const char* resourceName, Answer fallback,
               std::function<Answer()> work, std::function<void(const Answer&)> settle)
      : Nan::AsyncWorker(callback),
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
    Nan::HandleScope scope;
    if (settle) settle(answer);
    v8::Local<v8::Value> argv[] = {ScriptValue(answer)};
    InvokeInAsyncContext(*callback, resourceName, 1, argv);
  }

 private:
  const char* resourceName;
  Answer answer;
  Answer fallback;
  std::function<Answer()> work;
  std::function<void(const Answer&)> settle;
};

// Queues `work` as the callback form of the method `info` belongs to and
// sets its return value: true once queued; false when memory for it cannot
// be had, and then the callback is never called. The instance is kept until
// the callback has run.
template <typename Answer>
bool QueueAnswer(const Nan::FunctionCallbackInfo<v8::Value>& info, v8::Local<v8::Function> function,
                 const char* resourceName, Answer fallback, std::function<Answer()> work,
                 std::function<void(const Answer&)> settle = nullptr) {
  info.GetReturnValue().Set(false);
  bool queued = false;
  AnswerWorker<Answer>* worker = nullptr;
  RunGuarded(
      [&] {
        worker = new AnswerWorker<Answer>(new Nan::Callback(function), resourceName,
                                          std::move(fallback), std::move(work), std::move(settle));
        QueueWorkerOf(info.Holder(), worker);
        queued = true;
      },
      [&] { delete worker; });
  info.GetReturnValue().Set(queued);
  return queued;
}

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ANSWER_WORKER_H
