#include "binding/process_procedure_worker.h"

#include <utility>

#include "binding/async_frame.h"

namespace LibKestrin {

ProcessProcedureWorker::ProcessProcedureWorker(Nan::Callback* callback,
                                               std::shared_ptr<kestrin> device,
                                               std::string procedure, bool live, LockHold lock)
    : Nan::AsyncWorker(callback),
      procedure(std::move(procedure)),
      device(std::move(device)),
      upload(kestrin::Result::badEnvelope),
      live(live),
      lock(std::move(lock)) {}

ProcessProcedureWorker::~ProcessProcedureWorker() = default;

void ProcessProcedureWorker::Execute() {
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
  Nan::HandleScope scope;
  v8::Local<v8::Value> argv[] = {Nan::New(upload == kestrin::Result::ok), Nan::False()};
  InvokeInAsyncContext(*callback, kProcessProcedureResource, 2, argv);
}

}  // namespace LibKestrin
