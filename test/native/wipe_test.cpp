// Script output is plaintext: no heap block the device lets go of may still
// hold it. Every block this test binary frees passes through its delete
// (heap_hooks.h); while a test watches, blocks holding a run of the box's
// output are counted.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fixture.h"
#include "heap_hooks.h"

// The requested size of a live block, where a sanitizer runtime tells it
// (reading up to malloc_usable_size would read its poisoned tail).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace {
std::atomic<bool> watching{false};
std::atomic<int> blocksWithOutput{0};

// What the box sends with the endlessOutput fault; a run this long appears
// nowhere else in the process's heap.
const std::string kRun(64, 'o');

void inspect(void* block, std::size_t size) {
  if (block == nullptr || !watching.load()) return;
  if (size == 0) {
    size = __sanitizer_get_allocated_size != nullptr ? __sanitizer_get_allocated_size(block)
                                                     : malloc_usable_size(block);
  }
  if (memmem(block, size, kRun.data(), kRun.size()) != nullptr) ++blocksWithOutput;
}

// Every block the binary frees passes through the inspection.
const bool observing = (heap_hooks::observeFrees(&inspect), true);
}  // namespace

namespace {

class Wipe : public fixture::BoxTest {
 protected:
  void TearDown() override {
    watching = false;
    fixture::BoxTest::TearDown();
  }
};

// The result buffer grows over many fetches, is handed over, fills again
// and goes with the device; the live buffer grows and goes with it too.
TEST_F(Wipe, FreedBuffersHoldNoOutput) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live buffer" : "result buffer");
    auto box = sim::plug(options("WIPE00000001"));
    auto device = connectTo(*box, "WIPE00000001");
    ASSERT_TRUE(device->initCryptKey());
    ASSERT_EQ(device->processProcedure(fixture::seal(box->key(), "print(1)"), live),
              kestrin::Result::ok);
    for (int i = 0; i < 400 && box->state().scriptRunning; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim::Faults faults;
    faults.endlessOutput = true;
    box->fault(faults);

    blocksWithOutput = 0;
    watching = true;
    // Each fetch ends with the box holding more.
    const auto fetchedSome = [&device](bool discard) {
      bool more = false;
      return device->fetchStdOut(discard, &more) == kestrin::Result::ok && more;
    };
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(fetchedSome(false));
    if (!live) {
      EXPECT_FALSE(device->returnBuffer().empty());
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(fetchedSome(false));
    }
    // A discarding fetch reads plaintext too.
    ASSERT_TRUE(fetchedSome(true));
    device.reset();
    watching = false;
    EXPECT_EQ(blocksWithOutput.load(), 0);
  }
}

}  // namespace
