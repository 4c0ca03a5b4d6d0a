// The log of every output report a box received, with its time. A host that
// polls back to back sends millions of mostly-zero reports, so each entry is
// kept without its trailing zero bytes, in chunks; past the cap the oldest
// chunk goes.
#ifndef KESTRIN_SIM_REQUEST_LOG_H
#define KESTRIN_SIM_REQUEST_LOG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim.h"

namespace sim {
namespace detail {

class RequestLog {
 public:
  static constexpr size_t kChunkBytes = 1 << 20;
  static constexpr size_t kMaxChunks = 256;  // 256 MiB: some 20 million polls

  void add(double at, const std::array<uint8_t, 64>& report);
  std::vector<Request> all() const;
  void clear() { chunks_.clear(); }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
};

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_REQUEST_LOG_H
