#include "binding/process_procedure_worker.h"

#include <utility>

#include "binding/async_frame.h"

namespace LibKestrin {

ProcessProcedureWorker::ProcessProcedureWorker(Napi::Env env, Napi::Function callback,
                                               std::shared_ptr<kestrin> device,
                                               std::string procedure, bool live, LockHold lock)
    : AddonWorker(env, callback),
      procedure(std::move(procedure)),
      device(std::move(device)),
      upload(kestrin::Result::badEnvelope),
      live(live),
      lock(std::move(lock)) {}

ProcessProcedureWorker::~ProcessProcedureWorker() = default;

void ProcessProcedureWorker::Execute() {
  // Output an earlier script left on the box must not reach this one: a box
  // that cannot be cleared gets no script (nothing sent, the lock given back).
  if (!device->clearBoxOutput()) {
    lock.giveBack();
    return;
  }
  // Memory that cannot be had for the plain script counts as an envelope
  // that did not open: nothing was sent.
  RunGuarded([this] { upload = device->processProcedure(procedure, live); },
             [this] { upload = kestrin::Result::badEnvelope; });
  // A running script keeps the device locked until its result is collected.
  // After a collision part of the script may be on the box, so the lock
  // stays for a later fetch, poll or termination to clear.
  if (upload == kestrin::Result::ok || upload == kestrin::Result::collided) {
    lock.keep();
  } else {
    lock.giveBack();
  }
}

void ProcessProcedureWorker::HandleOKCallback() {
  const Napi::Env env = Env();
  InvokeInAsyncContext(
      env, Callback(), kProcessProcedureResource,
      {Napi::Boolean::New(env, upload == kestrin::Result::ok), Napi::Boolean::New(env, false)});
}

}  // namespace LibKestrin
