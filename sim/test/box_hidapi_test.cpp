// The virtual box through hidapi: listing, claims, the input queue, answers, faults.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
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
using SimTransport = simtest::SimTest;

// Zero works as a wildcard for either half of the vendor and product pair. The four boxes are
// chosen so that each filter leaves a different set: b shares only the vendor with a and d, and c
// shares neither number and has no serial.
TEST_F(SimTransport, EnumerationListsPresentBoxesInPlugOrderByPair) {
  sim::BoxOptions a, b, c, d;
  a.serial = "AAAA00000001";
  b.serial = "BBBB00000002";
  b.productId = 0xA0E8;
  c.vendorId = 0x16D0;
  c.productId = 0x0B1A;
  c.hasSerial = false;
  d.serial = "DDDD000000004444";  // longer than any host buffer
  auto ba = sim::plug(a), bb = sim::plug(b), bc = sim::plug(c), bd = sim::plug(d);

  EXPECT_EQ(simtest::listedSerials(0, 0), "AAAA00000001;BBBB00000002;(none);DDDD000000004444;");
  EXPECT_EQ(simtest::listedSerials(0x0483, 0x5750), "AAAA00000001;DDDD000000004444;");
  EXPECT_EQ(simtest::listedSerials(0x0483, 0), "AAAA00000001;BBBB00000002;DDDD000000004444;");
  EXPECT_EQ(simtest::listedSerials(0x16D0, 0x0B1A), "(none);");
  EXPECT_EQ(simtest::listedSerials(0x1234, 0x5678), "");

  // A set drops duplicates, so four entries mean four distinct paths.
  std::set<std::string> paths{ba->path(), bb->path(), bc->path(), bd->path()};
  EXPECT_EQ(paths.size(), 4u);

  ba->unplug();
  EXPECT_EQ(simtest::listedSerials(0x0483, 0x5750), "DDDD000000004444;");
  // A replugged box takes its old place ahead of the fourth box instead of moving to the end of
  // the list.
  ba->replug();
  EXPECT_EQ(simtest::listedSerials(0x0483, 0x5750), "AAAA00000001;DDDD000000004444;");
}

// The serial has 13 characters and the buffer 13 places, one of which the terminator needs. So 12
// characters arrive, the final 4 is cut off, and the call still reports success.
TEST_F(SimTransport, SerialStringIsTruncatedToTheCallersBuffer) {
  sim::BoxOptions o;
  o.serial = "KSTR000000014";
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  wchar_t buf[13];
  // Filled with x beforehand, so that the comparison holds only if the call itself wrote both the
  // text and its terminator.
  std::wmemset(buf, L'x', 13);
  ASSERT_EQ(hid_get_serial_number_string(d, buf, 13), 0);
  EXPECT_EQ(std::wstring(buf), L"KSTR00000001");

  sim::BoxOptions none;
  none.hasSerial = false;
  none.serial = "";
  auto anon = sim::plug(none);
  hid_device* d2 = openBox(*anon);
  ASSERT_NE(d2, nullptr);
  // A box without a serial string makes the call fail; it does not succeed with an empty text.
  EXPECT_EQ(hid_get_serial_number_string(d2, buf, 13), -1);
}

TEST_F(SimTransport, OpeningClaimsTheBoxUntilClosed) {
  auto box = sim::plug();
  hid_device* first = openBox(*box);
  ASSERT_NE(first, nullptr);
  // The claim holds within one process too: a second open fails while the first handle is still
  // open.
  EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr);
  closeBox(first);
  hid_device* again = openBox(*box);
  ASSERT_NE(again, nullptr);
  closeBox(again);

  box->setOpenable(false);  // held by another process
  EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr);
  // A box held elsewhere stays in the list with its serial; only opening it fails.
  EXPECT_EQ(simtest::listedSerials(0, 0), "KSTR00000001;");
  box->setOpenable(true);
  EXPECT_NE(openBox(*box), nullptr);
  EXPECT_EQ(hid_open_path("sim:no-such-box"), nullptr);
}

// As hidapi's libusb back end on the real stack: the answer it had received
// before the unplug is still read, then every transfer fails; the strings
// read at open are still answered.
TEST_F(SimTransport, UnplugFailsTheOldHandleOnceItsQueueIsRead) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report out = request(27), in{};
  ASSERT_EQ(hid_write(d, out.data(), 64), 64);  // answer queued, never read
  box->unplug();
  // The answer entered the handle's queue before the unplug and is still delivered. The next read
  // finds the queue empty and gets -1 at once or after its timeout, never the 0 of a live handle
  // with nothing to read.
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 100), 64);
  EXPECT_EQ(in[1], 10);
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 100), -1);
  EXPECT_EQ(hid_write(d, out.data(), 64), -1);
  wchar_t buf[13];
  EXPECT_EQ(hid_get_serial_number_string(d, buf, 13), 0);
  EXPECT_EQ(std::wstring(buf), L"KSTR00000001");
  EXPECT_FALSE(box->state().present);
  EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr);

  box->replug();
  hid_device* fresh = openBox(*box);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(exchange(fresh, request(27)), sim::kOk);
  // Replugging revives the box but not the handle opened before the unplug; a caller has to open
  // the path again.
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 0), -1);  // the old one stays dead
}

// Byte 2 of a request comes back in its answer and serves as a tag here. With 35 answers unread
// and room for 30, the oldest five (tags 0 to 4) are dropped, and reading starts at tag 5.
TEST_F(SimTransport, InputQueueKeepsTheNewestThirtyAnswers) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report out = request(27);
  for (int i = 0; i < 35; ++i) {
    out[2] = uint8_t(i);
    ASSERT_EQ(hid_write(d, out.data(), 64), 64);
  }
  Report in{};
  for (int expected = 5; expected < 35; ++expected) {
    ASSERT_EQ(hid_read_timeout(d, in.data(), 64, 0), 64);
    EXPECT_EQ(in[2], expected);
  }
  // 0 means a working handle with an empty queue; a failed one would give -1.
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 0), 0);
  // The overflow concerns answers only: the box received and logged all 35 requests.
  EXPECT_EQ(box->requests().size(), 35u);
}

// The first answer is held back for 300 ms and the host stops waiting after 100. The second answer
// does not overtake it, so a host has to compare the tag in byte 2 before it takes an answer as
// its own.
TEST_F(SimTransport, LateAnswerIsWhatTheNextReadReturns) {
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
  double t0 = sim::nowMs();
  ASSERT_EQ(hid_read_timeout(d, in.data(), 64, 2000), 64);
  EXPECT_EQ(in[2], 1);  // the stale answer to the status request
  // About 200 of the 300 ms are left when this read begins; 150 leaves room for the time spent in
  // between.
  EXPECT_GE(sim::nowMs() - t0, 150);
  // A timeout of 0 is enough, as the second answer was already waiting behind the late one.
  ASSERT_EQ(hid_read_timeout(d, in.data(), 64, 0), 64);
  EXPECT_EQ(in[2], 2);
  EXPECT_EQ(in[14], 12);
}

// Byte 8 of the status answer is the firmware area's version and stays 12 in both programs, while
// command 24 follows the running program: 12 or 3. Command 28 gives 1 in the bootloader although
// bootMode is left false in both cases, so it reflects what runs and not the stored setting.
TEST_F(SimTransport, StatusVersionAndBootStateAnswers) {
  struct Case {
    sim::Program program;
    int statusByte5, versionByte14, bootStateByte14;
  } cases[] = {{sim::Program::Firmware, 1, 12, 0}, {sim::Program::BootLoader, 2, 3, 1}};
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

TEST_F(SimTransport, KeyIsHandedOutOnlyWhileIdle) {
  sim::BoxOptions o;
  o.randomKey = false;
  // Sixteen different bytes, 0xA0 to 0xAF, so that a key copied to the wrong offset or in the
  // wrong order fails the comparison.
  for (int i = 0; i < 16; ++i) o.key[i] = uint8_t(0xA0 + i);
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report in{};
  ASSERT_EQ(exchange(d, request(35), &in), sim::kOk);
  EXPECT_TRUE(std::equal(o.key.begin(), o.key.end(), in.begin() + 14));

  ASSERT_EQ(upload(d, "while true do end"), sim::kOk);
  EXPECT_EQ(exchange(d, request(35), &in), sim::kBusy);
  ASSERT_EQ(exchange(d, request(39)), sim::kOk);
  // The script has to be over before the fault is set; otherwise its own kBusy would hide whether
  // forcedBusy has any effect.
  ASSERT_TRUE(waitIdle(d));
  sim::Faults f;
  f.forcedBusy = true;
  box->fault(f);
  EXPECT_EQ(exchange(d, request(35), &in), sim::kBusy);
  EXPECT_EQ(status(d)[14], 1);

  auto random1 = sim::plug(), random2 = sim::plug();
  EXPECT_NE(random1->key(), random2->key());
}

// All requests go to one idle box that runs its firmware, so each is refused for the reason its
// case names and not because a script or a commit is in progress.
TEST_F(SimTransport, RefusalsCarryTheirStatus) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report piece = request(26);
  putLe32(piece, 4, 44);
  Report chunkOutOfOrder = request(38);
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

TEST_F(SimTransport, InjectedAnswerFaults) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report in{};

  sim::Faults f;
  f.statusCommand = 35;
  // 9 is none of the Status values: the fault puts the given byte into the answer as it is.
  f.status = 9;
  f.statusCount = 2;
  box->fault(f);
  EXPECT_EQ(exchange(d, request(27)), sim::kOk);  // other commands are left alone
  EXPECT_EQ(exchange(d, request(35), &in), 9);
  // From byte 3 on a refusal is all zero, so no part of the key goes out with it.
  EXPECT_TRUE(std::all_of(in.begin() + 3, in.end(), [](uint8_t b) { return b == 0; }));
  // The count of 2 is used up only by matching commands. The 27 above did not touch it, so this is
  // the second refusal and the next 35 succeeds.
  EXPECT_EQ(exchange(d, request(35)), 9);
  EXPECT_EQ(exchange(d, request(35), &in), sim::kOk);
  const std::array<uint8_t, 16> key = box->key();
  EXPECT_TRUE(std::equal(key.begin(), key.end(), in.begin() + 14));

  // A refused command is left undone.
  f = sim::Faults();
  f.statusCommand = 30;
  f.status = sim::kBadArgument;
  f.statusCount = 1;
  box->fault(f);
  Report mode = request(30);
  mode[14] = 1;
  EXPECT_EQ(exchange(d, mode), sim::kBadArgument);
  EXPECT_FALSE(box->state().bootMode);
  EXPECT_EQ(exchange(d, mode), sim::kOk);
  EXPECT_TRUE(box->state().bootMode);

  f = sim::Faults();
  f.stallCount = 1;
  f.stallCommand = 24;
  box->fault(f);
  EXPECT_EQ(exchange(d, request(27)), sim::kOk);
  EXPECT_EQ(exchange(d, request(24), nullptr, 200), -1);  // no answer: the read times out
  EXPECT_EQ(exchange(d, request(24)), sim::kOk);
  // Four requests in the first part, two for the boot mode and three here make nine, the stalled
  // one among them.
  EXPECT_EQ(box->requests().size(), 9u);  // stalled requests are still received

  f = sim::Faults();
  f.busyCount = 2;
  box->fault(f);
  // Each status answer uses up one of the two forced busy reports, so the third tells the real,
  // idle state.
  EXPECT_EQ(status(d)[14], 1);
  EXPECT_EQ(status(d)[14], 1);
  EXPECT_EQ(status(d)[14], 0);
}

TEST_F(SimTransport, InjectedTransferFaults) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report out = request(27), in{};

  sim::Faults f;
  f.shortWriteCount = 1;
  f.shortReadCount = 1;
  box->fault(f);
  EXPECT_EQ(hid_write(d, out.data(), 64), 32);
  // This read times out without delivering a report and leaves the short-read fault in place; it
  // strikes at the next read that has an answer to return.
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 100), 0);  // half a report is never answered
  EXPECT_EQ(box->requests().size(), 0u);
  EXPECT_EQ(hid_write(d, out.data(), 64), 64);
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 100), 32);
  // The missing half of the shortened answer is gone, not kept for the next read, so this exchange
  // starts clean.
  EXPECT_EQ(exchange(d, out), sim::kOk);

  // Two more reports (one exchange) go through, then the handle fails for good.
  f = sim::Faults();
  // Writes and reads are counted alike: one exchange uses both, and the third transfer fails.
  f.hidErrorAfter = 2;
  box->fault(f);
  EXPECT_EQ(exchange(d, out), sim::kOk);
  EXPECT_EQ(hid_write(d, out.data(), 64), -1);
  EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 0), -1);
  EXPECT_TRUE(box->state().present);
  // The failure belongs to the handle, not to the box, which is still present. The old handle has
  // to be closed first because it still claims the box; a new one then works without a replug.
  closeBox(d);
  hid_device* fresh = openBox(*box);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(exchange(fresh, out), sim::kOk);
}

TEST_F(SimTransport, LatencyAndDelayShapeTheExchangeTime) {
  sim::BoxOptions o;
  o.latencyMs = 20;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // The lower bounds follow from the settings: 20 ms each way gives 40, 60 each way gives 120, and
  // a delay of 150 on top of 40 gives 190. In the last case the delay is meant for command 35, so
  // 27 must stay below 150. The upper bounds leave over 100 ms for scheduling.
  struct Case {
    const char* what;
    sim::Faults faults;
    uint8_t command;
    double atLeast, below;
  } cases[] = {
      {"plug latency, both directions", sim::Faults(), 27, 40, 150},
      {"fault latency replaces it",
       [] {
         sim::Faults f;
         f.latencyMs = 60;
         return f;
       }(),
       27, 120, 250},
      {"delayed command",
       [] {
         sim::Faults f;
         f.delayCommand = 35;
         f.delayMs = 150;
         return f;
       }(),
       35, 190, 320},
      {"delay of another command",
       [] {
         sim::Faults f;
         f.delayCommand = 35;
         f.delayMs = 150;
         return f;
       }(),
       27, 40, 150},
  };
  for (const Case& c : cases) {
    box->fault(c.faults);
    double t0 = sim::nowMs();
    EXPECT_EQ(exchange(d, request(c.command)), sim::kOk) << c.what;
    double took = sim::nowMs() - t0;
    EXPECT_GE(took, c.atLeast) << c.what;
    EXPECT_LT(took, c.below) << c.what;
  }
  // The log stamps each request when the box receives it, after the write latency.
  box->clearFaults();
  // Drops the requests of the timed cases, so that the log holds just the one sent below.
  box->clearRequests();
  double t0 = sim::nowMs();
  ASSERT_EQ(exchange(d, request(27)), sim::kOk);
  std::vector<sim::Request> log = box->requests();
  ASSERT_EQ(log.size(), 1u);
  // The write latency is 20 ms; the bound sits 1 ms lower to tolerate rounding between clock
  // readings.
  EXPECT_GE(log[0].at - t0, 19);
  EXPECT_EQ(log[0].report, request(27));
}

TEST_F(SimTransport, RequestLogKeepsEveryReportExactlyAndInOrder) {
  auto box = sim::plug();
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  // Three different shapes: a payload without a zero byte, one with long runs of zeros between two
  // values, and a report that is zero even in its command byte. Each has to come back from the log
  // byte for byte.
  Report full = request(26), gaps = request(38), blank{};
  for (size_t i = 14; i < 64; ++i) full[i] = uint8_t(i);
  gaps[20] = 7;
  gaps[63] = 9;
  std::vector<Report> sent{full, gaps, blank};
  // Enough status polls to fill more than one storage chunk.
  for (int i = 0; i < 120000; ++i) {
    Report poll = request(27);
    poll[2] = uint8_t(i);
    sent.push_back(poll);
  }
  for (const Report& r : sent) {
    ASSERT_EQ(hid_write(d, r.data(), 64), 64);
    // Each answer is read before the next write, so the 30-answer input queue never fills up.
    Report in{};
    ASSERT_EQ(hid_read_timeout(d, in.data(), 64, simtest::kTimeoutMs), 64);
  }
  std::vector<sim::Request> log = box->requests();
  // 120003 entries: the three special reports and the polls. The assertions in the loop below stop
  // at the first difference instead of reporting thousands.
  ASSERT_EQ(log.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(log[i].report, sent[i]) << i;
    if (i) {
      // Equal stamps are allowed, since two requests can arrive within one clock reading; only
      // going backwards is wrong.
      ASSERT_LE(log[i - 1].at, log[i].at) << i;
    }
  }
}
