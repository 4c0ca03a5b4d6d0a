// What the virtual box hands the device code when it attaches: its hidapi
// calls, its boxes' clock and its plug feed (kestrin_io::Attachment).
#include "kestrin/hid_calls.h"
#include "plug_feed.h"
#include "sim.h"

namespace {

const kestrin_io::HidCalls kCalls{
    hid_init,  hid_enumerate, hid_free_enumeration, hid_open_path,
    hid_close, hid_write,     hid_read_timeout,     hid_get_serial_number_string,
};

const kestrin_io::PlugFeedCalls kFeed{
    kestrin_sim_plug_feed_open,
    kestrin_sim_plug_feed_next,
    kestrin_sim_plug_feed_close,
};

const kestrin_io::Attachment kAttachment{
    kestrin_io::kAttachmentVersion,
    &kCalls,
    sim::chosenClock,
    &kFeed,
};

}  // namespace

const kestrin_io::Attachment& sim::attachment() { return kAttachment; }
