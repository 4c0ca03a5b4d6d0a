// The virtual box's Lua scripts: print, sleep, errors, the sandbox, stopping.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_test.h"

using simtest::putLe32;
using simtest::Report;
using simtest::request;
using SimScript = simtest::SimTest;

// Print joins its arguments with tabs and ends each call with a newline, so a bare print() adds
// just the newline.
TEST_F(SimScript, PrintFillsTheOutputQueueLikeStandardPrint) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // Longer than one chunk, so the upload takes several requests.
  std::string lua =
      "print(1, 'two', nil, true, 2.5)\n"
      "print()\n"
      "print(string.rep('x', 120))\n"
      "print('a\\0b')\n";
  // The script is 82 bytes long, so upload sends two requests: 50 bytes with flag 1 (first) in
  // byte 3, then 32 bytes with flag 2 (last).
  ASSERT_EQ(upload(d, lua), sim::kOk);
  ASSERT_TRUE(waitIdle(d));
  // Byte 15 of the status answer is 1 while output waits; the same byte must be back at 0 once
  // fetchAll has drained the queue.
  EXPECT_EQ(status(d)[15], 1);
  // The explicit length 4 keeps the zero byte: built from the bare literal, the string would end
  // after 'a'.
  std::string expected =
      "1\ttwo\tnil\ttrue\t2.5\n\n" + std::string(120, 'x') + "\n" + std::string("a\0b\n", 4);
  EXPECT_EQ(fetchAll(d), expected);
  EXPECT_EQ(status(d)[15], 0);
}

TEST_F(SimScript, ScriptErrorEndsTheRunWithItsMessage) {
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
  // All cases share one box and one handle, so each upload after the first also shows that a
  // failed run leaves the box ready for another script. Fetching the output empties the queue;
  // leftovers would otherwise lead the next case's text.
  for (const Case& c : cases) {
    ASSERT_EQ(upload(d, c.lua), sim::kOk) << c.lua;
    ASSERT_TRUE(waitIdle(d)) << c.lua;
    EXPECT_EQ(fetchAll(d), c.output) << c.lua;
  }
}

TEST_F(SimScript, SandboxKeepsTheScriptInside) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // A global or field that the sandbox leaves out reads as nil. load refuses the dumped function
  // by returning nil and a message, which print shows tab-separated, while source text still
  // compiles.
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

TEST_F(SimScript, SleepWaitsAndPrintBlocksWhileTheQueueIsFull) {
  sim::BoxOptions o;
  o.outputCapacity = 64;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(
      upload(d, "local t = os.clock() sleep(300) for i = 1, 10 do print(string.rep('y', 19)) end"),
      sim::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // About 150 ms into a sleep of 300 ms, so no line can have been printed yet.
  EXPECT_EQ(status(d)[15], 0);  // still asleep
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // 200 bytes printed into 64 bytes of room: the script waits for the host.
  EXPECT_TRUE(box->state().scriptRunning);
  EXPECT_EQ(box->state().outputPending, true);
  std::string all;
  // fetchAll returns as soon as the queue is empty, perhaps before the script has refilled it,
  // hence the repeated rounds. The limit of 100 makes a stuck script fail the size check instead
  // of hanging the test.
  for (int i = 0; i < 100 && all.size() < 200; ++i) {
    all += fetchAll(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(all.size(), 200u);
  EXPECT_TRUE(waitIdle(d));
}

TEST_F(SimScript, TerminateStopsTheScriptWhereverItIs) {
  sim::BoxOptions o;
  // Each print in the third case adds 9 bytes, so the second would need 18 in a queue of 16 and
  // has to wait.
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
    // Gives the script time to reach the place named in the case before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status(d)[14], 1) << c.where;
    // Command 38 is the one upload sends; during a run it is answered with busy.
    EXPECT_EQ(exchange(d, request(38)), sim::kBusy) << c.where;
    ASSERT_EQ(exchange(d, request(39)), sim::kOk) << c.where;
    EXPECT_TRUE(waitIdle(d, 500)) << c.where;
    // Also takes the handle off the fixture's list, so TearDown does not close it a second time.
    closeBox(d);
  }
}

TEST_F(SimScript, RemovingBoxesWithRunningScriptsNeitherHangsNorCrashes) {
  sim::BoxOptions o;
  o.outputCapacity = 8;
  auto a = sim::plug(o), b = sim::plug(o), c = sim::plug(o);
  a->startScript("while true do end");
  b->startScript("while true do print('full') end");
  c->startScript("sleep(60000)");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double t0 = sim::nowMs();
  sim::reset();
  EXPECT_LT(sim::nowMs() - t0, 500);
  // The test's own pointers keep the boxes readable after the reset.
  EXPECT_FALSE(a->state().scriptRunning);
  EXPECT_FALSE(a->state().present);
}

#if defined(__SANITIZE_THREAD__)
// Runs ended by a stop raise a Lua error from the box's own functions (print
// into a full queue, sleep, the count hook); its longjmp must leave nothing
// on the thread sanitizer's call stack of the script threads, which run
// script after script: frames left there make every stack it records longer
// and new, and its memory grows with the square of the runs.
TEST_F(SimScript, StoppedRunsLeaveTheSanitizersCallStackAsItWas) {
  const auto residentMb = [] {
    // The second number in statm is the resident size in pages, counted here as 4096 bytes each,
    // so 256 pages make 1 MB.
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    if (f != nullptr) std::fclose(f);
    return resident * 4096.0 / (1 << 20);
  };
  sim::BoxOptions o;
  o.outputCapacity = 16;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  const char* const scripts[] = {"while true do print('xxxxxxxx') end", "sleep(60000)",
                                 "while true do end"};
  double before = 0;
  for (int run = 0; run < 3000; ++run) {
    if (run == 300) before = residentMb();  // past the threads' and the depot's first use
    ASSERT_EQ(upload(d, scripts[run % 3]), sim::kOk) << run;
    // Sent without a pause after the upload, so the stop may meet the script at any point of its
    // run.
    ASSERT_EQ(exchange(d, request(39)), sim::kOk) << run;
    for (int poll = 0; status(d)[14] != 0; ++poll) {
      ASSERT_LT(poll, 20000) << run;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // Spread over 2700 runs, 32 MB allows about 12 KB of growth per run.
  EXPECT_LT(residentMb() - before, 32.0) << "MB more after 2700 stopped runs";
  closeBox(d);
}
#endif
