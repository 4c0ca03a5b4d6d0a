// The device class's debug trace, on stderr beside util.debuglog's lines
// ("KESTRIN <pid>: ..."), switched on by lib/index.js when NODE_DEBUG names
// kestrin. Each line is written whole by one write(2) on the thread that
// made the exchange: stderr is synchronous in Node on Linux, so the lines
// keep the order in which the exchanges and the JavaScript lines happened
// (a hop to the main thread would put a synchronous method's exchanges
// after the JavaScript that follows it), and the trace keeps no event loop
// alive.
#include "binding/trace_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "binding/registered_symbol.h"
#include "kestrin/trace.h"

namespace LibKestrin {

namespace {

void WriteLine(const char* text, std::size_t length) {
  char line[256];
  const int prefix = std::snprintf(line, sizeof line, "KESTRIN %ld: ", static_cast<long>(getpid()));
  if (prefix <= 0) return;
  std::size_t n = static_cast<std::size_t>(prefix);
  const std::size_t room = sizeof line - n - 1;
  const std::size_t body = length < room ? length : room;
  std::memcpy(line + n, text, body);
  n += body;
  line[n++] = '\n';
  std::size_t done = 0;
  while (done < n) {
    const ssize_t wrote = write(STDERR_FILENO, line + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// trace(on): the trace on or off, for the whole process.
void SetTrace(const Napi::CallbackInfo& info) {
  const bool on = info.Length() >= 1 && info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value();
  kestrin_trace::setSink(on ? WriteLine : nullptr);
}

}  // namespace

void InitTrace(Napi::Env env, Napi::Object exports) {
  // Keyed by a symbol: the module's names stay those of the script API.
  exports.Set(RegisteredSymbol(env, "kestrin.trace"), Napi::Function::New(env, SetTrace));
}

}  // namespace LibKestrin
