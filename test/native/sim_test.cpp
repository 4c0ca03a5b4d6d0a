// The virtual box through the hidapi C API, the way the addon reaches it.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace {

using Report = std::array<uint8_t, 64>;

constexpr int kTimeoutMs = 2000;

// Byte 0 is the report number, which hidapi expects in front of the data, and byte 1 the command.
// The rest stays zero until a test fills it in. An answer has its status in byte 1 and repeats
// byte 2 of the request, which some tests use as a tag.
Report request(uint8_t command) {
  Report r{};
  r[0] = 1;
  r[1] = command;
  return r;
}

// Low byte first, whatever the host's own byte order: 300 is written as 44, 1, 0, 0.
void putLe32(Report& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = uint8_t(v >> (8 * i));
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override {
    // Closes what openBox recorded and closeBox has not yet closed, including handles whose box a
    // test has already removed with its own sim::reset.
    for (hid_device* d : open_) hid_close(d);
    sim::reset();
  }

  hid_device* openBox(const sim::Box& box) {
    hid_device* d = hid_open_path(box.path().c_str());
    // A failed open is returned as null and not recorded, so TearDown closes only real handles.
    if (d) open_.push_back(d);
    return d;
  }
  // `d` must come from openBox and still be open, since erase needs an element that was found.
  // Dropping it from the list keeps TearDown from closing it a second time.
  void closeBox(hid_device* d) {
    hid_close(d);
    open_.erase(std::find(open_.begin(), open_.end(), d));
  }

  // One exchange; the answer's status byte, or -1 when no whole answer came.
  int exchange(hid_device* d, const Report& out, Report* in = nullptr, int timeoutMs = kTimeoutMs) {
    if (hid_write(d, out.data(), out.size()) != 64) return -1;
    Report answer{};
    // A time-out (0) and a lost box (-1) both end as -1. `in` is written only after a whole
    // answer, so a failed exchange leaves the caller's report as it was.
    if (hid_read_timeout(d, answer.data(), answer.size(), timeoutMs) != 64) return -1;
    if (in) *in = answer;
    return answer[1];
  }

  // After a failed exchange the report is all zeros, which reads as an idle box with no output,
  // but the expectation has then already failed the test.
  Report status(hid_device* d) {
    Report in{};
    EXPECT_EQ(exchange(d, request(27), &in), sim::kOk);
    return in;
  }

  // Uploads a script in chunks of 50 bytes as the host does.
  int upload(hid_device* d, const std::string& lua) {
    // One report serves all chunks, so behind a short last chunk the bytes of the one before
    // remain, as they do in the device class's own upload.
    Report r = request(38);
    // An empty script never enters the loop: nothing is sent and the result is kOk.
    for (size_t i = 0, off = 0; off < lua.size(); ++i, off += 50) {
      size_t n = std::min<size_t>(50, lua.size() - off);
      // Bit 0 marks the first chunk and bit 1 the last. For 120 bytes the flags are 1, 0 and 2,
      // and for 50 bytes or fewer a single 3.
      r[3] = uint8_t((i == 0 ? 1 : 0) | (off + n == lua.size() ? 2 : 0));
      putLe32(r, 4, uint32_t(lua.size()));
      putLe32(r, 8, uint32_t(i));
      std::memcpy(&r[14], lua.data() + off, n);
      int st = exchange(d, r);
      // The first chunk that is not accepted ends the upload. Its status is returned, or -1 when
      // no answer came.
      if (st != sim::kOk) return st;
    }
    return sim::kOk;
  }

  // Fetches output with command 37 until the box reports no more.
  std::string fetchAll(hid_device* d) {
    std::string out;
    for (;;) {
      // A fresh report for each round: if an exchange fails, byte 4 is still zero and the loop
      // ends instead of running forever.
      Report in{};
      EXPECT_EQ(exchange(d, request(37), &in), sim::kOk);
      EXPECT_LE(in[3], 50);
      // Byte 3 tells how many bytes from 14 on are output. Going by that count, not by a
      // terminator, keeps zero bytes in the text.
      out.append(reinterpret_cast<char*>(&in[14]), in[3]);
      if (!in[4]) return out;
    }
  }

  bool waitIdle(hid_device* d, int ms = 3000) {
    // One query every 10 ms, so 3000 ms means 300 tries, with the time of the exchanges on top.
    // Byte 14 of the status is nonzero while the box is busy.
    for (int i = 0; i < ms / 10; ++i) {
      if (!status(d)[14]) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<hid_device*> open_;
};

// Joins the serials in list order, so a single comparison checks both which boxes are listed and
// their order. A zero identifier matches any, as hidapi defines it.
std::string listedSerials(unsigned short vid, unsigned short pid) {
  std::string s;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (hid_device_info* i = list; i; i = i->next) {
    // A box without a serial string has a null pointer here, which must not be walked. The marker
    // keeps it visible in the result.
    if (!i->serial_number) {
      s += "(none);";
      continue;
    }
    for (const wchar_t* c = i->serial_number; *c; ++c) s += char(*c);
    s += ";";
  }
  hid_free_enumeration(list);
  return s;
}

}  // namespace

TEST_F(SimTest, EnumerationListsPresentBoxesInPlugOrderByPair) {
  // `a` and `d` keep the default pair of identifiers, `b` differs in the product only and `c` in
  // both, so each query below selects a different set.
  sim::BoxOptions a, b, c, d;
  a.serial = "AAAA00000001";
  b.serial = "BBBB00000002";
  b.productId = 0xA0E8;
  c.vendorId = 0x16D0;
  c.productId = 0x0B1A;
  c.hasSerial = false;
  d.serial = "DDDD000000004444";  // longer than any host buffer
  auto ba = sim::plug(a), bb = sim::plug(b), bc = sim::plug(c), bd = sim::plug(d);

  EXPECT_EQ(listedSerials(0, 0), "AAAA00000001;BBBB00000002;(none);DDDD000000004444;");
  EXPECT_EQ(listedSerials(0x0483, 0x5750), "AAAA00000001;DDDD000000004444;");
  EXPECT_EQ(listedSerials(0x0483, 0), "AAAA00000001;BBBB00000002;DDDD000000004444;");
  EXPECT_EQ(listedSerials(0x16D0, 0x0B1A), "(none);");
  EXPECT_EQ(listedSerials(0x1234, 0x5678), "");

  std::set<std::string> paths{ba->path(), bb->path(), bc->path(), bd->path()};
  EXPECT_EQ(paths.size(), 4u);

  ba->unplug();
  EXPECT_EQ(listedSerials(0x0483, 0x5750), "DDDD000000004444;");
  // A box plugged in again takes its old place in the list and does not move to the end.
  ba->replug();
  EXPECT_EQ(listedSerials(0x0483, 0x5750), "AAAA00000001;DDDD000000004444;");
}

TEST_F(SimTest, SerialStringIsTruncatedToTheCallersBuffer) {
  sim::BoxOptions o;
  // 13 characters, while the buffer below holds 12 and the terminator, so the last digit is cut.
  o.serial = "KSTR000000014";
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  wchar_t buf[13];
  std::wmemset(buf, L'x', 13);
  ASSERT_EQ(hid_get_serial_number_string(d, buf, 13), 0);
  EXPECT_EQ(std::wstring(buf), L"KSTR00000001");

  sim::BoxOptions none;
  none.hasSerial = false;
  none.serial = "";
  auto anon = sim::plug(none);
  hid_device* d2 = openBox(*anon);
  ASSERT_NE(d2, nullptr);
  // A missing serial string is an error to the caller, not an empty text.
  EXPECT_EQ(hid_get_serial_number_string(d2, buf, 13), -1);
}

TEST_F(SimTest, OpeningClaimsTheBoxUntilClosed) {
  auto box = sim::plug();
  hid_device* first = openBox(*box);
  ASSERT_NE(first, nullptr);
  // Opened without openBox because null is expected, so there is no handle to record.
  EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr);
  closeBox(first);
  hid_device* again = openBox(*box);
  ASSERT_NE(again, nullptr);
  closeBox(again);

  box->setOpenable(false);  // held by another process
  EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr);
  // A box held elsewhere is still listed, and only opening it fails. Finding a box therefore does
  // not mean that it can be used.
  EXPECT_EQ(listedSerials(0, 0), "KSTR00000001;");
  box->setOpenable(true);
  EXPECT_NE(openBox(*box), nullptr);
  EXPECT_EQ(hid_open_path("sim:no-such-box"), nullptr);
}

TEST_F(SimTest, UnplugFailsEveryCallOnTheOldHandle) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report out = request(27), in{};
  ASSERT_EQ(hid_write(d, out.data(), 64), 64);  // answer queued, never read
  box->unplug();
  // The answer queued before the unplug is lost with the connection: the read fails at once and
  // does not deliver it.
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 100), -1);
  EXPECT_EQ(hid_write(d, out.data(), 64), -1);
  wchar_t buf[13];
  EXPECT_EQ(hid_get_serial_number_string(d, buf, 13), -1);
  EXPECT_FALSE(box->state().present);
  EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr);

  box->replug();
  hid_device* fresh = openBox(*box);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(exchange(fresh, request(27)), sim::kOk);
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 0), -1);  // the old one stays dead
}

TEST_F(SimTest, InputQueueKeepsTheNewestThirtyAnswers) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report out = request(27);
  for (int i = 0; i < 35; ++i) {
    // The tag comes back in byte 2 of the answer, which shows which answers were kept.
    out[2] = uint8_t(i);
    ASSERT_EQ(hid_write(d, out.data(), 64), 64);
  }
  Report in{};
  // 35 answers into a queue of 30 push out the oldest five, tags 0 to 4, so the reads start at 5.
  for (int expected = 5; expected < 35; ++expected) {
    ASSERT_EQ(hid_read_timeout(d, in.data(), 64, 0), 64);
    EXPECT_EQ(in[2], expected);
  }
  // 0 means that nothing is waiting, as opposed to the -1 of a lost handle.
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 0), 0);
  // Only answers are dropped. The box has taken in every request.
  EXPECT_EQ(box->requests().size(), 35u);
}

TEST_F(SimTest, LateAnswerIsWhatTheNextReadReturns) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  sim::Faults f;
  f.lateReplyCount = 1;
  f.lateReplyMs = 300;
  box->fault(f);
  Report out = request(27), in{};
  out[2] = 1;
  ASSERT_EQ(hid_write(d, out.data(), 64), 64);
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 100), 0);  // the host gives up
  out = request(24);
  out[2] = 2;
  ASSERT_EQ(hid_write(d, out.data(), 64), 64);
  // The late answer is due 300 ms after the first write, and the read that gave up used about 100
  // of them. Some 200 ms remain, and the check for 150 leaves room for timer slack.
  double t0 = sim::nowMs();
  ASSERT_EQ(hid_read_timeout(d, in.data(), 64, 2000), 64);
  EXPECT_EQ(in[2], 1);  // the stale answer to the status request
  EXPECT_GE(sim::nowMs() - t0, 150);
  ASSERT_EQ(hid_read_timeout(d, in.data(), 64, 0), 64);
  EXPECT_EQ(in[2], 2);
  // The firmware's version, so this is the answer to the second request itself and not just one
  // with its tag.
  EXPECT_EQ(in[14], 12);
}

TEST_F(SimTest, StatusVersionAndBootStateAnswers) {
  struct Case {
    sim::Program program;
    int statusByte5, versionByte14, bootStateByte14;
  } cases[] = {{sim::Program::Firmware, 1, 12, 0}, {sim::Program::BootLoader, 2, 3, 1}};
  // Bytes 6 and 8 of the status give the boot loader's and the firmware's versions whichever of
  // them runs. Byte 5 tells which one runs, and command 24 answers with the version of that one
  // alone.
  for (const Case& c : cases) {
    sim::reset();
    sim::BoxOptions o;
    o.program = c.program;
    auto box = sim::plug(o);
    hid_device* d = openBox(*box);
    ASSERT_NE(d, nullptr);
    Report in = status(d);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[5], c.statusByte5);
    EXPECT_EQ(in[6], 3);
    EXPECT_EQ(in[8], 12);
    EXPECT_EQ(in[14], 0);
    EXPECT_EQ(in[15], 0);
    ASSERT_EQ(exchange(d, request(24), &in), sim::kOk);
    EXPECT_EQ(in[14], c.versionByte14);
    ASSERT_EQ(exchange(d, request(28), &in), sim::kOk);
    EXPECT_EQ(in[14], c.bootStateByte14);
  }
}

TEST_F(SimTest, KeyIsHandedOutOnlyWhileIdle) {
  sim::BoxOptions o;
  o.randomKey = false;
  for (int i = 0; i < 16; ++i) o.key[i] = uint8_t(0xA0 + i);
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report in{};
  ASSERT_EQ(exchange(d, request(35), &in), sim::kOk);
  EXPECT_TRUE(std::equal(o.key.begin(), o.key.end(), in.begin() + 14));

  // A script that never ends keeps the box busy for as long as the test needs.
  ASSERT_EQ(upload(d, "while true do end"), sim::kOk);
  EXPECT_EQ(exchange(d, request(35), &in), sim::kBusy);
  ASSERT_EQ(exchange(d, request(39)), sim::kOk);
  // The old script has to be gone first, or the busy answers below could come from it and not from
  // the fault.
  ASSERT_TRUE(waitIdle(d));
  sim::Faults f;
  f.forcedBusy = true;
  box->fault(f);
  EXPECT_EQ(exchange(d, request(35), &in), sim::kBusy);
  EXPECT_EQ(status(d)[14], 1);

  auto random1 = sim::plug(), random2 = sim::plug();
  // Boxes plugged with default options each draw their own key, so a test must ask the box for it.
  EXPECT_NE(random1->key(), random2->key());
}

TEST_F(SimTest, RefusalsCarryTheirStatus) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report piece = request(26);
  putLe32(piece, 4, 44);
  Report chunkOutOfOrder = request(38);
  // As the second and last chunk of a 60-byte script this one is well formed. It is refused only
  // because no first chunk came before it.
  chunkOutOfOrder[3] = 2;
  putLe32(chunkOutOfOrder, 4, 60);
  putLe32(chunkOutOfOrder, 8, 1);
  struct Case {
    const char* what;
    Report out;
    int status;
  } cases[] = {
      {"unknown command", request(99), sim::kUnknownCommand},
      {"start firmware from the firmware", request(22), sim::kWrongProgram},
      {"commit to the firmware area from the firmware", request(19), sim::kWrongProgram},
      {"piece index past the staging buffer", piece, sim::kBadArgument},
      {"chunk without a first chunk", chunkOutOfOrder, sim::kBadArgument},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(d, c.out), c.status) << c.what;
  EXPECT_EQ(status(d)[5], 1);  // still running its firmware
}

TEST_F(SimTest, PrintFillsTheOutputQueueLikeStandardPrint) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // Longer than one chunk, so the upload takes several requests.
  std::string lua =
      "print(1, 'two', nil, true, 2.5)\n"
      "print()\n"
      "print(string.rep('x', 120))\n"
      "print('a\\0b')\n";
  ASSERT_EQ(upload(d, lua), sim::kOk);
  // The script must have ended before the output is fetched: fetchAll stops as soon as the queue
  // is empty, even if more would be printed later.
  ASSERT_TRUE(waitIdle(d));
  EXPECT_EQ(status(d)[15], 1);
  // Tabs between the values and a newline after each call, so the bare print() gives the empty
  // line. The last part has its length given because of the zero byte inside.
  std::string expected = "1\ttwo\tnil\ttrue\t2.5\n\n" + std::string(120, 'x') + "\n" +
                         std::string("a\0b\n", 4);
  EXPECT_EQ(fetchAll(d), expected);
  EXPECT_EQ(status(d)[15], 0);
}

TEST_F(SimTest, ScriptErrorEndsTheRunWithItsMessage) {
  struct Case {
    const char* lua;
    const char* output;
  } cases[] = {
      {"print('before') error('boom') print('after')", "before\nscript:1: boom\n"},
      {"local x = = 1", "script:1: unexpected symbol near '='\n"},
      {"error({})", "(error object is a table value)\n"},
      {"local t = {} for i = 1, 1e8 do t[i] = i end", "not enough memory\n"},
  };
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // All the scripts run on one box and one handle, so each case also shows that the error before
  // it left the box ready for another upload.
  for (const Case& c : cases) {
    ASSERT_EQ(upload(d, c.lua), sim::kOk) << c.lua;
    ASSERT_TRUE(waitIdle(d)) << c.lua;
    EXPECT_EQ(fetchAll(d), c.output) << c.lua;
  }
}

TEST_F(SimTest, SandboxKeepsTheScriptInside) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // The first line must print nine times nil. The third feeds compiled code to load, which takes
  // source text only and answers with nil and a message, while the fourth shows that text still
  // loads.
  const char* lua =
      "print(io, os.execute, os.getenv, os.remove, require, package, debug, dofile, loadfile)\n"
      "print(type(os.time()), type(os.clock()), type(os.date('%Y')))\n"
      "print(load(string.dump(function() end)))\n"
      "print(load('return 1 + 1')())\n";
  ASSERT_EQ(upload(d, lua), sim::kOk);
  ASSERT_TRUE(waitIdle(d));
  EXPECT_EQ(fetchAll(d),
            "nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\n"
            "number\tnumber\tstring\n"
            "nil\tattempt to load a binary chunk (mode is 't')\n"
            "2\n");
}

TEST_F(SimTest, SleepWaitsAndPrintBlocksWhileTheQueueIsFull) {
  sim::BoxOptions o;
  // The script prints ten lines of 20 bytes, 200 in all, so it cannot finish until the host has
  // fetched most of them.
  o.outputCapacity = 64;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(upload(d, "local t = os.clock() sleep(300) for i = 1, 10 do print(string.rep('y', 19)) end"),
            sim::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // At about 150 ms the script is still in its sleep of 300 ms. The next look, at about 500 ms,
  // comes after it.
  EXPECT_EQ(status(d)[15], 0);  // still asleep
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // 200 bytes printed into 64 bytes of room: the script waits for the host.
  EXPECT_TRUE(box->state().scriptRunning);
  EXPECT_EQ(box->state().outputPending, true);
  std::string all;
  // One fetchAll is not enough: it returns when the queue is empty, which can be before the
  // script, just let go, has printed again. The pause gives it time for that, and the limit of 100
  // rounds ends the test if it never does.
  for (int i = 0; i < 100 && all.size() < 200; ++i) {
    all += fetchAll(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(all.size(), 200u);
  EXPECT_TRUE(waitIdle(d));
}

TEST_F(SimTest, TerminateStopsTheScriptWhereverItIs) {
  sim::BoxOptions o;
  // Each line of the printing case is 9 bytes, so the second no longer fits and print blocks at
  // once.
  o.outputCapacity = 16;
  struct Case {
    const char* where;
    const char* lua;
  } cases[] = {
      {"busy loop", "while true do end"},
      {"loop that catches errors", "while true do pcall(function() while true do end end) end"},
      {"print into a full queue", "while true do print('xxxxxxxx') end"},
      {"sleep", "sleep(60000)"},
  };
  for (const Case& c : cases) {
    sim::reset();
    auto box = sim::plug(o);
    hid_device* d = openBox(*box);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(upload(d, c.lua), sim::kOk) << c.where;
    // Time for the script to get to the place the case is about, be it the wait in print or in
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status(d)[14], 1) << c.where;
    // Without a running script this empty chunk would be a bad argument. kBusy shows that the box
    // looks at the running script before the chunk itself.
    EXPECT_EQ(exchange(d, request(38)), sim::kBusy) << c.where;
    ASSERT_EQ(exchange(d, request(39)), sim::kOk) << c.where;
    // Well below the 60 seconds of the sleep case, so the sleep must be cut short and not waited
    // out. The case with pcall shows that a script cannot catch its own termination.
    EXPECT_TRUE(waitIdle(d, 500)) << c.where;
    closeBox(d);
  }
}

TEST_F(SimTest, RemovingBoxesWithRunningScriptsNeitherHangsNorCrashes) {
  sim::BoxOptions o;
  // A line is 5 bytes, so the second print of `b` blocks. With the busy loop of `a` and the sleep
  // of `c`, reset meets all three ways a script can hold on.
  o.outputCapacity = 8;
  auto a = sim::plug(o), b = sim::plug(o), c = sim::plug(o);
  a->startScript("while true do end");
  b->startScript("while true do print('full') end");
  c->startScript("sleep(60000)");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double t0 = sim::nowMs();
  sim::reset();
  // Far less than the sleep of 60 seconds, so reset has to stop the scripts and cannot wait for
  // them to end.
  EXPECT_LT(sim::nowMs() - t0, 500);
  // The shared pointers keep the boxes alive after the reset, so their state can still be read.
  EXPECT_FALSE(a->state().scriptRunning);
  EXPECT_FALSE(a->state().present);
}
