// Linked only into the script-API fuzzer's copy of the addon
// (build-fuzz/addon-vt/kestrin.node), never into the one that ships: puts the
// device code and the virtual boxes on one virtual clock before any device
// operation can run. No thread of node takes part in it (see
// sim/src/virtual_clock.h): the workers' and the script thread's waits end
// at once, time jumping to them, except that a box's running script holds
// time still until it waits itself.
#include "kestrin/clock.h"
#include "sim.h"
#include "virtual_clock.h"

namespace {

struct VirtualTimeForFuzzing {
  VirtualTimeForFuzzing() {
    static sim::VirtualClock* clock = new sim::VirtualClock();  // for the life of the process
    kestrin_clock::install(clock);
    sim::useClock(clock);
  }
} installed;

}  // namespace
