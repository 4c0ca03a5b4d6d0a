// Uploads one procedure on one of the addon's threads (work_queue.h), once
// the box holds no output of an earlier script, and reports whether the box
// took it.
#ifndef KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H
#define KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H

#include <memory>
#include <string>

#include <napi.h>

#include "binding/addon_worker.h"

#include "kestrin/lock_hold.h"

namespace LibKestrin {

class ProcessProcedureWorker : public AddonWorker {
 public:
  ProcessProcedureWorker(Napi::Env env, Napi::Function callback, std::shared_ptr<kestrin> device,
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
