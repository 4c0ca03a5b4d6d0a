// Uploads one procedure on a pool thread and reports whether the box took it.
#ifndef KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H
#define KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H

#include <memory>
#include <string>

#include <nan.h>

#include "kestrin/kestrin.h"

namespace LibKestrin {

class KestrinProcessProcedure : public Nan::AsyncWorker {
 public:
  KestrinProcessProcedure(Nan::Callback* callback, std::shared_ptr<kestrin> device,
                          std::string procedure, bool live, kestrin::LockHold lock);
  ~KestrinProcessProcedure() override;

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  std::string procedure;  // the envelope, opened on the pool thread
  std::shared_ptr<kestrin> device;
  bool uploaded;
  bool transportBusy;
  bool live;
  // Taken by processProcedure; after the upload kept for the running script
  // or given back (at the latest when the worker ends).
  kestrin::LockHold lock;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_PROCESS_PROCEDURE_WORKER_H
