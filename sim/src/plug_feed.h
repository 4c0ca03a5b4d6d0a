// Plug events of the virtual boxes, for a watcher of kestrin.node: what the
// kernel's device events are to it on a real system. The addon finds the
// three C entry points below in whichever hidapi it is linked to, so the
// system's hidapi, which has none of them, leaves it on the kernel's events.
#ifndef KESTRIN_SIM_PLUG_FEED_H
#define KESTRIN_SIM_PLUG_FEED_H

#include <hidapi/hidapi.h>

namespace sim {
namespace detail {

class BoxCore;

// A box came or went: every open feed hears of it. A box is told of once
// each way (a detach only after its attach), whatever the order of calls.
void announceAttach(const BoxCore& box);
void announceDetach(const BoxCore& box);

// The record hid_enumerate gives for the box (nullptr without memory); with
// `kernelView` its serial whether or not this process may open the box, as
// the kernel tells it to anyone.
hid_device_info* describeBox(const BoxCore& box, bool kernelView);

}  // namespace detail
}  // namespace sim

extern "C" {
// Opens a feed: the events from now on. *fd becomes a descriptor that polls
// readable while events wait. nullptr when none can be had.
void* kestrin_sim_plug_feed_open(int* fd);
// Takes the oldest event: 1 with *attached (1 attach, 0 detach) and *box (the
// box's record, freed with hid_free_enumeration); 0 when none waits; -1 when
// events were lost (no memory for them), once.
int kestrin_sim_plug_feed_next(void* feed, int* attached, hid_device_info** box);
void kestrin_sim_plug_feed_close(void* feed);
}

#endif  // KESTRIN_SIM_PLUG_FEED_H
