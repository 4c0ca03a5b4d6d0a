// Fetching the payload key, also from a box that is still running a script.
#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::commandsOf;

// Which key the object holds, told by what it makes of an envelope.
bool holdsKey(kestrin& device, const fixture::Key& key) {
  const std::string envelope = fixture::seal(key, "probe");
  unsigned char plain[64] = {};
  unsigned int length = sizeof plain;
  return device.aesDecrypt(envelope, plain, &length) && length == 5 &&
         std::memcmp(plain, "probe", 5) == 0;
}

struct KeyCase {
  const char* name;
  sim::Faults faults;
  bool fetched;
  std::vector<int> commands;
};

sim::Faults busyFor(unsigned int replies) {
  sim::Faults f;
  f.busyCount = replies;
  return f;
}
sim::Faults alwaysBusy() {
  sim::Faults f;
  f.forcedBusy = true;
  return f;
}
sim::Faults keyRefused() {
  sim::Faults f;
  f.statusCommand = kGetCryptKey;
  f.status = 9;
  f.statusCount = 1;
  return f;
}

std::vector<int> repeat(int code, int times) { return std::vector<int>(times, code); }
std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A stop attempt against a box that stays busy: the command, twelve polls,
// then the discarding fetch of the key fetch itself.
const std::vector<int> kFailedStop =
    join({{kTerminateLua}, repeat(kStatus, 12), {kFetchStdOut}, {kStatus}});

class KeyFetch : public fixture::BoxTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyFetch, RequestsAndResult) {
  const KeyCase& c = GetParam();
  auto box = sim::plug(options("KEY000000001"));
  auto device = connectTo(*box, "KEY000000001");
  box->fault(c.faults);
  EXPECT_EQ(device->initCryptKey(), c.fetched);
  EXPECT_EQ(commandsOf(*box), c.commands);
  EXPECT_EQ(holdsKey(*device, box->key()), c.fetched);
  // Without the box's own key nothing opens, under the all-zero key neither.
  EXPECT_FALSE(holdsKey(*device, fixture::Key{}));

  // Each stop ends in the key fetch's own drain; 200 ms pass before it asks again.
  const auto all = box->requests();
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i - 1].report[1] == kFetchStdOut && all[i].report[1] == kStatus) {
      EXPECT_GE(all[i].at - all[i - 1].at, 199.0) << "request " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFetch,
    ::testing::Values(
        KeyCase{"Idle", {}, true, {kStatus, kStatus, kGetCryptKey}},
        // One busy answer: a stop that succeeds at its first poll, its own
        // discarding fetch, the key fetch's fetch, then the idle path.
        KeyCase{"BusyOnce",
                busyFor(1),
                true,
                {kStatus, kTerminateLua, kStatus, kFetchStdOut, kFetchStdOut, kStatus, kStatus,
                 kGetCryptKey}},
        KeyCase{"StaysBusy", alwaysBusy(), false,
                join({{kStatus}, kFailedStop, kFailedStop, kFailedStop, {kStatus}})},
        KeyCase{"KeyAnswerRefused", keyRefused(), false, {kStatus, kStatus, kGetCryptKey}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace
