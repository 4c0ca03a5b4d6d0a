// The virtual box's plug events, as the addon's watcher takes them: each feed
// hears every box come and go from its opening on, once each way; its
// descriptor polls readable exactly while an event waits.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <string>
#include <vector>

#include "plug_feed.h"
#include "sim_test.h"

namespace {

using SimPlugFeed = simtest::SimTest;

// One event as take() gives it: "+path serial" (attach) or "-path serial".
// Appended piece by piece: GCC 12 at -O3 under C++20 takes the temporaries
// of `"+" + path + ...` for overlapping copies (-Wrestrict).
std::string told(char sign, const std::string& path, const std::string& serial) {
  std::string event(1, sign);
  event += path;
  event += ' ';
  event += serial;
  return event;
}

struct Feed {
  Feed() { handle = kestrin_sim_plug_feed_open(&fd); }
  ~Feed() { kestrin_sim_plug_feed_close(handle); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  bool readable() const {
#ifdef _WIN32
    // The descriptor is a socket there.
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) == 1 && (p.revents & POLLRDNORM) != 0;
#else
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
#endif
  }

  // Every event waiting, as "+path serial" (attach) or "-path serial".
  std::vector<std::string> take() {
    std::vector<std::string> events;
    int attached = 0;
    hid_device_info* box = nullptr;
    while (kestrin_sim_plug_feed_next(handle, &attached, &box) == 1) {
      std::string serial = "(none)";
      if (box->serial_number != nullptr) {
        serial.clear();
        for (const wchar_t* c = box->serial_number; *c != L'\0'; ++c) serial += char(*c);
      }
      events.push_back(told(attached ? '+' : '-', box->path, serial));
      hid_free_enumeration(box);
    }
    return events;
  }

  void* handle = nullptr;
  int fd = -1;
};

sim::BoxOptions withSerial(const char* serial) {
  sim::BoxOptions options;
  options.serial = serial;
  return options;
}

TEST_F(SimPlugFeed, EachBoxIsToldOnceEachWayInOrder) {
  Feed feed;
  ASSERT_NE(feed.handle, nullptr);
  EXPECT_FALSE(feed.readable());
  auto box = sim::plug(withSerial("KSTR00000001"));
  const std::string in = told('+', box->path(), "KSTR00000001");
  const std::string out = told('-', box->path(), "KSTR00000001");
  EXPECT_TRUE(feed.readable());
  EXPECT_EQ(feed.take(), std::vector<std::string>{in});
  EXPECT_FALSE(feed.readable());

  box->replug();  // out and in
  box->unplug();
  box->unplug();  // already out: nothing more
  box->replug();  // in again: only the attach
  EXPECT_EQ(feed.take(), (std::vector<std::string>{out, in, out, in}));
  sim::reset();
  box->replug();  // taken out of the registry: dead for good
  EXPECT_EQ(feed.take(), std::vector<std::string>{out});
  EXPECT_FALSE(feed.readable());
}

TEST_F(SimPlugFeed, FeedsHearFromTheirOpeningOnAndCloseApart) {
  auto early = sim::plug(withSerial("KSTR00000002"));
  Feed first;
  auto second = std::make_unique<Feed>();
  EXPECT_FALSE(first.readable());
  sim::BoxOptions hidden = withSerial("KSTR00000003");
  auto box = sim::plug(hidden);
  // The serial as the kernel tells it to anyone, also of a box this
  // process may not open (hidapi's listing then has none).
  box->setAccessible(false);
  box->unplug();
  const std::vector<std::string> expected{told('+', box->path(), "KSTR00000003"),
                                          told('-', box->path(), "KSTR00000003")};
  EXPECT_EQ(second->take(), expected);
  second.reset();
  early->unplug();
  EXPECT_EQ(first.take(), (std::vector<std::string>{expected[0], expected[1],
                                                    told('-', early->path(), "KSTR00000002")}));
}

TEST_F(SimPlugFeed, ABoxWithoutSerialIsToldWithNone) {
  Feed feed;
  sim::BoxOptions options;
  options.hasSerial = false;
  auto box = sim::plug(options);
  EXPECT_EQ(feed.take(), std::vector<std::string>{told('+', box->path(), "(none)")});
}

}  // namespace
