// The liveness check (isConnected) on the script thread while a worker
// re-opens the box (reconnect, hardReconnect): both read and write the
// connection state and the handle. Run under TSan as well.
#include <chrono>

#include "fixture.h"

namespace {
using namespace kestrin_protocol;

class Liveness : public fixture::BoxTest {};

// Keeps asking isConnected (and the serial, which reads the handle) on its
// own thread until stopped.
class Prober {
 public:
  explicit Prober(kestrin& device)
      : thread_([this, &device] {
          while (!stop_) {
            device.isConnected();
            device.getSerialNumber();
            ++probes_;
          }
        }) {}
  ~Prober() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int probes() const { return probes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
  std::thread thread_;
};

TEST_F(Liveness, HardReconnectAfterARestartWhileTheScriptThreadProbes) {
  sim::BoxOptions o = options("LIVE00000001");
  o.rebootMs = 300;
  auto box = sim::plug(o);
  auto device = connectTo(*box, "LIVE00000001");
  Prober prober(*device);
  device->reboot();
  EXPECT_TRUE(device->hardReconnect());
  prober.stop();
  EXPECT_GT(prober.probes(), 0);
  EXPECT_TRUE(device->connectedFlag());
  EXPECT_TRUE(device->isConnected());
  EXPECT_EQ(device->getSerialNumber(), "LIVE00000001");
}

// A box gone for good: however the probes fall between the steps of the
// re-connection, the object ends up not connected (a probe's verdict, taken
// before or during the hand-over, must not outlive it).
TEST_F(Liveness, ReconnectToAVanishedBoxEndsNotConnectedWhateverTheProbesSaw) {
  auto box = sim::plug(options("LIVE00000002"));
  for (int round = 0; round < 300; ++round) {
    auto device = connectTo(*box, "LIVE00000002");
    sim::Faults slow;
    slow.latencyMs = 1;  // exchanges long enough to meet the hand-over
    box->fault(slow);
    Prober first(*device), second(*device);
    while (first.probes() == 0 || second.probes() == 0) std::this_thread::yield();
    box->setOpenable(false);  // the re-connection finds it but cannot open it
    EXPECT_EQ(device->reconnect(), 2);
    first.stop();
    second.stop();
    ASSERT_FALSE(device->connectedFlag()) << "round " << round;
    EXPECT_FALSE(device->isConnected());
    box->setOpenable(true);
    box->clearFaults();
  }
}

}  // namespace
