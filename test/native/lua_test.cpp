// Procedure upload: the chunk layout on the wire and how failures end it.
#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::requestsOf;
using Result = kestrin::Result;

// The top byte is widened to unsigned before its shift: as an int, a byte of 128 or more moved up
// by 24 would run into the sign bit. Bytes 120, 0, 0, 0 give 120.
uint32_t littleEndian32(const std::array<uint8_t, 64>& report, int at) {
  return report[at] | report[at + 1] << 8 | report[at + 2] << 16 |
         static_cast<uint32_t>(report[at + 3]) << 24;
}

// A Lua comment of `length` bytes whose bytes differ from chunk to chunk.
std::string scriptOf(size_t length) {
  // One byte has no room for the dashes, so a length of 1 gives a single space and 0 an empty
  // string, both still valid Lua.
  std::string text = length >= 2 ? "--" : std::string(length, ' ');
  // The letters repeat after 26 bytes, not after 50, so the same position in neighbouring chunks
  // holds different bytes and a swapped or repeated chunk fails the comparison.
  for (size_t i = text.size(); i < length; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// What the box should receive for one script length, with one entry per request in each vector. A
// flag has bit 0 for the first chunk and bit 1 for the last, so a sole chunk carries 3 and a
// middle one 0. Empty vectors mean that nothing is sent.
struct ChunkCase {
  size_t length;
  std::vector<uint8_t> flags;
  std::vector<size_t> counts;
};

class ChunkLayout : public fixture::BoxTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkLayout, ReportsTheBoxReceived) {
  const ChunkCase& c = GetParam();
  auto box = sim::plug(options("CHUNK0000001"));
  auto device = connectTo(*box, "CHUNK0000001");
  const std::string script = scriptOf(c.length);

  EXPECT_EQ(device->runLua(reinterpret_cast<const unsigned char*>(script.data()),
                           static_cast<uint32_t>(script.size())),
            Result::ok);
  const auto chunks = requestsOf(*box, kRunLua);
  // Has to stop the test on a mismatch, because the loop uses the chunk number as an index into
  // flags and counts.
  ASSERT_EQ(chunks.size(), c.flags.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const auto& r = chunks[i].report;
    EXPECT_EQ(r[3], c.flags[i]);
    EXPECT_EQ(littleEndian32(r, 4), c.length);
    EXPECT_EQ(littleEndian32(r, 8), i);
    EXPECT_EQ(r[12], 0);
    EXPECT_EQ(r[13], 0);
    // Script bytes start at byte 14, which leaves 50 per report. Of 120 bytes, chunk 2 starts at
    // offset 100 and holds 20.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[14]), c.counts[i]),
              script.substr(50 * i, c.counts[i]));
    // Behind a short chunk: what the previous chunk left there, or zeros.
    for (size_t at = 14 + c.counts[i]; at < 64; ++at)
      ASSERT_EQ(r[at], i == 0 ? 0 : chunks[i - 1].report[at]) << "byte " << at;
  }
}

// The lengths sit on the edges: 50 just fills one chunk, 51 spills a single byte into a second,
// 100 must not add an empty third, and 120 is the shortest here with a middle chunk.
INSTANTIATE_TEST_SUITE_P(Lengths, ChunkLayout,
                         ::testing::Values(ChunkCase{0, {}, {}}, ChunkCase{1, {3}, {1}},
                                           ChunkCase{50, {3}, {50}}, ChunkCase{51, {1, 2}, {50, 1}},
                                           ChunkCase{100, {1, 2}, {50, 50}},
                                           ChunkCase{120, {1, 0, 2}, {50, 50, 20}}));

class Upload : public fixture::BoxTest {};

TEST_F(Upload, UploadedProcedureRunsOnTheBox) {
  auto box = sim::plug(options("PROC00000001"));
  auto device = connectTo(*box, "PROC00000001");
  ASSERT_TRUE(device->initCryptKey());
  // 7 + 60 + 2 = 69 bytes, so the upload takes two chunks, of 50 and 19 bytes.
  const std::string script = "print('" + std::string(60, 'x') + "')";
  EXPECT_EQ(device->processProcedure(fixture::seal(box->key(), script), false), Result::ok);
  EXPECT_EQ(requestsOf(*box, kRunLua).size(), 2u);
  // Waits one second at most (200 times 5 ms). Running out of time is not reported here but shows
  // in the output comparison.
  for (int i = 0; i < 200 && box->state().scriptRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(box->takeOutput(), std::string(60, 'x') + "\n");
}

TEST_F(Upload, EmptyProcedureSendsNothingAndSucceeds) {
  auto box = sim::plug(options("PROC00000002"));
  auto device = connectTo(*box, "PROC00000002");
  ASSERT_TRUE(device->initCryptKey());
  // Drops the requests made by connecting and fetching the key, so that the last check sees only
  // what the calls below send.
  box->clearRequests();
  EXPECT_EQ(device->processProcedure(fixture::seal(box->key(), ""), false), Result::ok);
  EXPECT_EQ(device->runLua(nullptr, 0), Result::ok);
  EXPECT_EQ(device->runLua(nullptr, 10), Result::badLength);  // a length without a script
  EXPECT_TRUE(box->requests().empty());
}

TEST_F(Upload, UndecryptableEnvelopeSendsNothingButSetsTheLiveFlag) {
  auto box = sim::plug(options("PROC00000003"));
  auto device = connectTo(*box, "PROC00000003");
  ASSERT_TRUE(device->initCryptKey());
  box->clearRequests();
  // The live flag is expected although each call fails, so it must not be made to depend on the
  // envelope being opened.
  for (const std::string bad : {"", "not base64 at all!", "QUJD"}) {
    EXPECT_EQ(device->processProcedure(bad, true), Result::badEnvelope) << bad;
    EXPECT_TRUE(device->isLiveScript());
  }
  EXPECT_TRUE(box->requests().empty());
}

// The third of five chunks is refused: nothing further goes out.
TEST_F(Upload, FailureAtChunkTwoOfFiveStopsTheUpload) {
  // 230 bytes make five chunks: four of 50 and one of 30.
  const std::string script = scriptOf(230);
  for (bool viaProcedure : {false, true}) {
    SCOPED_TRACE(viaProcedure ? "processProcedure" : "runLua");
    // Each round has a serial of its own, since a plugged box can still be listed after the round
    // that plugged it.
    const std::string serial = viaProcedure ? "PROC00000005" : "PROC00000004";
    sim::BoxOptions o = options(serial);
    o.latencyMs = 20;
    auto box = sim::plug(o);
    auto device = connectTo(*box, serial);
    ASSERT_TRUE(device->initCryptKey());
    box->clearRequests();
    sim::Faults refuse;
    refuse.statusCommand = kRunLua;
    refuse.status = sim::kBadArgument;
    // Only one request is refused. A fourth chunk sent by mistake would be accepted, and so show
    // up in the count below.
    refuse.statusCount = 1;
    fixture::FaultAfter third(*box, kRunLua, 2, refuse);
    // The box's refusal, not a collision.
    if (viaProcedure) {
      EXPECT_EQ(device->processProcedure(fixture::seal(box->key(), script), false),
                Result::refused);
    } else {
      EXPECT_EQ(device->runLua(reinterpret_cast<const unsigned char*>(script.data()),
                               static_cast<uint32_t>(script.size())),
                Result::refused);
    }
    const auto chunks = requestsOf(*box, kRunLua);
    // Two accepted chunks and the refused one. The next line reads the third, so a smaller count
    // has to end the test here.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(littleEndian32(chunks[2].report, 8), 2u);
  }
}

}  // namespace

namespace {

// The two entry points kept for callers that never came: neither asks the
// box anything, and auto-run is never reported as set.
TEST_F(Upload, FlashLuaAndAutoRunAskTheBoxNothing) {
  auto box = sim::plug(options("PROC00000009"));
  auto device = connectTo(*box, "PROC00000009");
  const unsigned char script[] = "print('x')";
  // Leaves out the terminating zero that sizeof counts, so the length is the 10 bytes of the
  // script.
  device->flashLua(script, sizeof script - 1);
  EXPECT_FALSE(device->setLuaAutoRunStatus(true));
  EXPECT_FALSE(device->setLuaAutoRunStatus(false));
  EXPECT_TRUE(box->requests().empty());
  EXPECT_FALSE(box->state().scriptRunning);
}

}  // namespace
