// Waits on one of the addon's threads (work_queue.h) until an ordinary procedure has ended,
// collecting its output, and hands the whole output over sealed as one envelope.
#ifndef KESTRIN_BINDING_LUA_OUTPUT_WORKER_H
#define KESTRIN_BINDING_LUA_OUTPUT_WORKER_H

#include <cstdint>
#include <memory>
#include <string>

#include <napi.h>

#include "binding/addon_worker.h"

#include "kestrin/kestrin.h"

namespace LibKestrin {

class LuaOutputWorker : public AddonWorker {
 public:
  // `ended`, optional, is called instead of `callback` once a fetch
  // that a termination cancelled has ended: it asks the box nothing more.
  LuaOutputWorker(Napi::Env env, Napi::Function callback, std::shared_ptr<kestrin> device,
                  Napi::Function ended = Napi::Function());
  ~LuaOutputWorker() override;

  void Execute() override;

 protected:
  void HandleOKCallback() override;

 private:
  // The fetch itself, run guarded by Execute.
  void collect();
  // The state and error text for a fetch that `ended` other than ok: state
  // 1 for a collision (the output stays with the device), 2 when the box
  // stopped answering while the script ran (an output fetch failed, or a
  // status query stayed unanswered).
  void report(kestrin::Result ended);

  std::shared_ptr<kestrin> device;
  Napi::FunctionReference ended;
  uint32_t state;
  std::string output;
  // Registered with the device so that a termination can silence this
  // worker's callback.
  kestrin::FetchTicket ticket;
};

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_LUA_OUTPUT_WORKER_H
