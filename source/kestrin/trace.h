// The debug trace of the device class: one line of text per exchange and per
// wait, handed to a sink the binding installs (nothing is formatted, timed
// or written while none is). A line tells the command number, sequence,
// status byte, time, stale reports dropped and the wait for a late answer:
// never a payload or a key, so no report byte past the first three.
#ifndef KESTRIN_DEVICE_TRACE_H
#define KESTRIN_DEVICE_TRACE_H

#include <atomic>
#include <chrono>
#include <cstddef>

namespace kestrin_trace {

// Called on the thread that made the exchange or waited; `line` has no
// newline and lives only during the call.
typedef void (*Sink)(const char* line, std::size_t length);

// Process-wide; nullptr (the default) turns the trace off.
void setSink(Sink to);

namespace detail {
extern std::atomic<Sink> sink;
void traceWait(Sink to, const char* what, unsigned int milliseconds);
}  // namespace detail

inline Sink currentSink() { return detail::sink.load(std::memory_order_relaxed); }

// A wait of the system worth a line: the guard's 1 ms polls would flood it.
inline void wait(const char* what, unsigned int milliseconds) {
  const Sink to = currentSink();
  if (to != nullptr && milliseconds >= 10) detail::traceWait(to, what, milliseconds);
}

// One exchange's line, handed over as the exchange ends, whichever way it
// ends. The exchange notes what happened as it goes; with no sink the notes
// are skipped on the sink read at the start.
class Exchange {
 public:
  Exchange(const unsigned char* out, const unsigned char* in)
      : to(currentSink()), out(out), in(in) {
    if (to != nullptr) start = std::chrono::steady_clock::now();
  }
  ~Exchange() {
    if (to != nullptr) emit();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // How it ended ("ok", "status", "time-out", ...); a literal.
  void end(const char* how) {
    if (to != nullptr) outcome = how;
  }
  // The reply was read whole: its status byte is worth telling.
  void answered() {
    if (to != nullptr) replied = true;
  }
  // The request went out: its sequence byte is set.
  void sent() {
    if (to != nullptr) wasSent = true;
  }
  void staleDropped() {
    if (to != nullptr) ++stale;
  }
  void lateWaitBegins() {
    if (to != nullptr) lateStart = std::chrono::steady_clock::now();
  }
  void lateWaitEnds(int got) {
    if (to != nullptr) {
      lateMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lateStart)
              .count();
      lateGot = got;
    }
  }

 private:
  void emit() const;

  const Sink to;
  const unsigned char* const out;
  const unsigned char* const in;
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point lateStart{};
  const char* outcome = "collided";  // the guard or the call's deadline refused it
  bool replied = false;
  bool wasSent = false;
  int stale = 0;
  double lateMs = -1;
  int lateGot = 0;
};

}  // namespace kestrin_trace

#endif  // KESTRIN_DEVICE_TRACE_H
