// Injected failures: per call kind, the Nth call from now, or each call with a
// seeded probability (reproducible: the same seed and the same sequence of
// calls fail the same calls).
#include "injection.h"

#include <array>
#include <mutex>

namespace sim {
namespace detail {
namespace {

struct Site {
  Injection plan;
  bool armed = false;
  uint64_t calls = 0;   // since the plan was set
  uint64_t failed = 0;  // since the plan was set
  uint64_t state = 0;   // the seeded generator
};

constexpr size_t kCalls = static_cast<size_t>(Call::kCount);

struct Injections {
  std::mutex m;
  std::array<Site, kCalls> sites;
};

Injections& injections() {
  static Injections* all = new Injections();  // used by threads up to exit
  return *all;
}

// splitmix64: small, seeded, good enough to pick calls.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

bool injectedFailure(Call call) {
  Injections& all = injections();
  std::lock_guard<std::mutex> l(all.m);
  Site& site = all.sites[static_cast<size_t>(call)];
  const uint64_t index = site.calls++;
  if (!site.armed) return false;
  bool fail = false;
  if (site.plan.failAt >= 0 && index == static_cast<uint64_t>(site.plan.failAt)) fail = true;
  if (site.plan.perMillion > 0 && nextRandom(site.state) % 1000000 < site.plan.perMillion)
    fail = true;
  if (fail) ++site.failed;
  return fail;
}

}  // namespace detail

void inject(const Injection& plan) {
  detail::Injections& all = detail::injections();
  std::lock_guard<std::mutex> l(all.m);
  detail::Site& site = all.sites[static_cast<size_t>(plan.call)];
  site.plan = plan;
  site.armed = plan.failAt >= 0 || plan.perMillion > 0;
  site.calls = 0;
  site.failed = 0;
  site.state = plan.seed;
}

void clearInjections() {
  detail::Injections& all = detail::injections();
  std::lock_guard<std::mutex> l(all.m);
  for (detail::Site& site : all.sites) site = detail::Site();
}

InjectionCounts injectionCounts(Call call) {
  detail::Injections& all = detail::injections();
  std::lock_guard<std::mutex> l(all.m);
  const detail::Site& site = all.sites[static_cast<size_t>(call)];
  return InjectionCounts{site.calls, site.failed};
}

}  // namespace sim
