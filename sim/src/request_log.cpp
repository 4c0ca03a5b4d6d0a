// Entry layout: the time (a double, 8 bytes), the count n of report bytes
// kept (1 byte), then report bytes 0 .. n-1; the rest of the report is zero.
#include "request_log.h"

#include <cstring>

namespace sim {
namespace detail {

void RequestLog::add(double at, const std::array<uint8_t, 64>& report) {
  size_t n = report.size();
  while (n > 0 && report[n - 1] == 0) --n;
  const size_t entry = sizeof at + 1 + n;
  if (chunks_.empty() || chunks_.back().size() + entry > kChunkBytes) {
    if (chunks_.size() == kMaxChunks) chunks_.pop_front();
    chunks_.emplace_back();
    chunks_.back().reserve(kChunkBytes);
  }
  std::vector<uint8_t>& c = chunks_.back();
  const size_t at0 = c.size();
  c.resize(at0 + entry);
  std::memcpy(c.data() + at0, &at, sizeof at);
  c[at0 + sizeof at] = uint8_t(n);
  std::memcpy(c.data() + at0 + sizeof at + 1, report.data(), n);
}

std::vector<Request> RequestLog::all() const {
  std::vector<Request> out;
  for (const std::vector<uint8_t>& c : chunks_) {
    for (size_t i = 0; i < c.size();) {
      Request r{0, {}};
      std::memcpy(&r.at, c.data() + i, sizeof r.at);
      const size_t n = c[i + sizeof r.at];
      std::memcpy(r.report.data(), c.data() + i + sizeof r.at + 1, n);
      out.push_back(r);
      i += sizeof r.at + 1 + n;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace sim
