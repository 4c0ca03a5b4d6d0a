// Uploads one procedure on one of the addon's threads (work_queue.h) and
// reports whether the box took it.
#ifndef KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H
#define KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H

#include <memory>
#include <string>

#include <nan.h>

#include "kestrin/lock_hold.h"

namespace LibKestrin {

class ProcessProcedureWorker : public Nan::AsyncWorker {
 public:
  ProcessProcedureWorker(Nan::Callback* callback, std::shared_ptr<kestrin> device,
                         std::string procedure, bool live, LockHold lock);
  ~ProcessProcedureWorker() override;

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  std::string procedure;  // the envelope, opened on the worker's thread
  std::shared_ptr<kestrin> device;
  kestrin::Result upload;  // what processProcedure answered
  bool live;
  // Taken by processProcedure; after the upload kept for the running script
  // or given back (at the latest when the worker ends).
  LockHold lock;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H
