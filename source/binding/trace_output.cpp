// The device class's debug trace, on stderr beside util.debuglog's lines
// ("KESTRIN <pid>: ..."), switched on by lib/index.js when NODE_DEBUG names
// kestrin. Each line is written whole by one write(2) on the thread that
// made the exchange: stderr is synchronous in Node on Linux, so the lines
// keep the order in which the exchanges and the JavaScript lines happened
// (a hop to the main thread would put a synchronous method's exchanges
// after the JavaScript that follows it), and the trace keeps no event loop
// alive.
//
// A reader of stderr that falls behind fills the pipe. A line then waits
// for room a little (kPipeWaitMs), so a reader that is only slow loses
// nothing; past that it is counted instead, and while lines are being
// counted none waits, so an exchange is never held up by the trace for
// longer than that once. The count goes out, as a line of its own, before
// the next line that finds room, and at exit. The wait is poll(2) before
// the write: stderr may be a blocking pipe or socket (Node makes it
// non-blocking only once script first uses process.stderr), and a write
// of one short line after POLLOUT does not block.
#include "binding/trace_output.h"

#ifndef _WIN32
#include <poll.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "binding/registered_symbol.h"
#include "kestrin/trace.h"

namespace LibKestrin {

namespace {

constexpr int kPipeWaitMs = 10;
// At exit no exchange waits any more: the count may wait longer for room.
constexpr int kExitWaitMs = 1000;

// Lines that found no room since the last count went out.
std::atomic<unsigned long> dropped{0};

// Whether stderr takes a line within `waitMs`; false also when it never
// will (closed, or its reader gone).
bool Writable(int waitMs) {
#ifdef _WIN32
  // No poll of a pipe there: the line's write waits for room itself.
  static_cast<void>(waitMs);
  return true;
#else
  pollfd target{STDERR_FILENO, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&target, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 1 && (target.revents & POLLOUT) != 0 &&
           (target.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
#endif
}

// One line in one write(2); false when it found no room (nothing of it was
// written: a pipe takes a write this short whole or not at all).
bool Put(const char* line, std::size_t n, int waitMs) {
  if (!Writable(waitMs)) return false;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t wrote = write(STDERR_FILENO, line + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return done > 0;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::size_t Format(char (&line)[256], const char* text, std::size_t length) {
  const int prefix = std::snprintf(line, sizeof line, "KESTRIN %ld: ", static_cast<long>(getpid()));
  if (prefix <= 0) return 0;
  std::size_t n = static_cast<std::size_t>(prefix);
  const std::size_t room = sizeof line - n - 1;
  const std::size_t body = length < room ? length : room;
  std::memcpy(line + n, text, body);
  n += body;
  line[n++] = '\n';
  return n;
}

// The count of lines dropped, if any, as a line; false when that line found
// no room (the count is kept).
bool PutCount(int waitMs) {
  const unsigned long count = dropped.exchange(0);
  if (count == 0) return true;
  char text[96];
  const int length = std::snprintf(text, sizeof text, "trace: %lu line%s dropped (stderr was full)",
                                   count, count == 1 ? "" : "s");
  char line[256];
  const std::size_t n = Format(line, text, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (n != 0 && Put(line, n, waitMs)) return true;
  dropped.fetch_add(count);
  return false;
}

void WriteLine(const char* text, std::size_t length) {
  char line[256];
  const std::size_t n = Format(line, text, length);
  if (n == 0) return;
  // While lines are being counted the pipe is known to be full: no wait.
  const int waitMs = dropped.load() == 0 ? kPipeWaitMs : 0;
  if (PutCount(waitMs) && Put(line, n, waitMs)) return;
  dropped.fetch_add(1);
}

void PutCountAtExit() { static_cast<void>(PutCount(kExitWaitMs)); }

std::once_flag exitHandler;

// trace(on): the trace on or off, for the whole process.
void SetTrace(const Napi::CallbackInfo& info) {
  const bool on = info.Length() >= 1 && info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value();
  // Only fails when the C library's table of handlers is full: then a
  // count still owed at exit is not written.
  if (on) std::call_once(exitHandler, [] { static_cast<void>(std::atexit(PutCountAtExit)); });
  kestrin_trace::setSink(on ? WriteLine : nullptr);
}

}  // namespace

void InitTrace(Napi::Env env, Napi::Object exports) {
  // Keyed by a symbol: the module's names stay those of the script API.
  exports.Set(RegisteredSymbol(env, "kestrin.trace"), Napi::Function::New(env, SetTrace));
}

}  // namespace LibKestrin
