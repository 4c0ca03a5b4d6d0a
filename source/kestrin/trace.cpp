// The debug trace's lines (trace.h).
#include "kestrin/trace.h"

#include <cstdio>

namespace kestrin_trace {

namespace detail {
// Constant-initialised, so an exchange made during static initialisation already reads a null
// sink.
std::atomic<Sink> sink{nullptr};

void traceWait(Sink to, const char* what, unsigned int milliseconds) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "wait %s %u ms", what, milliseconds);
  // snprintf returns the untruncated length, so a cut line goes out as its 95 kept characters.
  if (n > 0) to(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
}
}  // namespace detail

// An exchange under way keeps the sink it read at its start, so the old one must stay callable
// until such exchanges end.
void setSink(Sink to) { detail::sink.store(to, std::memory_order_relaxed); }

void Exchange::emit() const {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Byte 1 is the command, byte 2 the sequence; of the reply, byte 1 the status.
  char line[160];
  int n = wasSent ? std::snprintf(line, sizeof line, "exchange cmd=%u seq=%u %s", out[1], out[2],
                                  outcome)
                  : std::snprintf(line, sizeof line, "exchange cmd=%u %s", out[1], outcome);
  // A cut piece leaves n at 160 or more, which skips the later pieces and keeps the remaining size
  // from wrapping. From n = 150, " status=10" gives 160, and 159 characters go out.
  if (replied && n > 0 && n < static_cast<int>(sizeof line))
    n += std::snprintf(line + n, sizeof line - n, " status=%u", in[1]);
  if (n > 0 && n < static_cast<int>(sizeof line))
    n += std::snprintf(line + n, sizeof line - n, " %.3f ms", ms);
  if (stale > 0 && n > 0 && n < static_cast<int>(sizeof line))
    n += std::snprintf(line + n, sizeof line - n, " stale-dropped=%d", stale);
  // lateMs stays -1 unless a late wait ended.
  if (lateMs >= 0 && n > 0 && n < static_cast<int>(sizeof line))
    n += std::snprintf(line + n, sizeof line - n, " late-answer-wait=%.3f ms (%s)", lateMs,
                       lateGot > 0    ? "came"
                       : lateGot == 0 ? "none"
                                      : "failed");
  if (n <= 0) return;
  to(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
}

}  // namespace kestrin_trace
