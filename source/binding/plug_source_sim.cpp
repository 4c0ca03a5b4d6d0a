// The attached virtual box's plug events (kestrin_io::attach): its feed,
// handed over with its HID calls, so nothing of the virtual box is linked
// into the addon.
#include "kestrin/hid_calls.h"

#include "binding/plug_source.h"

namespace LibKestrin {

namespace {

using FeedCalls = kestrin_io::PlugFeedCalls;

class SimSource : public PlugSource {
 public:
  SimSource(const FeedCalls& calls, void* feed, int fd)
      : calls(calls), feed(feed), descriptor(fd) {}
  ~SimSource() override { calls.close(feed); }
  SimSource(const SimSource&) = delete;
  SimSource& operator=(const SimSource&) = delete;

  int fd() const override { return descriptor; }

  Taken take(std::vector<PlugEvent>& events, std::size_t limit, std::string& error) override {
    Taken taken = Taken::kAll;
    while (events.size() < limit) {
      int attached = 0;
      hid_device_info* box = nullptr;
      const int result = calls.next(feed, &attached, &box);
      if (result == 0) break;
      if (result < 0) {
        error = "plug events were lost (no memory for them)";
        taken = Taken::kLost;
        continue;
      }
      PlugEvent event;
      event.attached = attached != 0;
      event.vendorId = box->vendor_id;
      event.productId = box->product_id;
      event.hasSerial = box->serial_number != nullptr;
      if (event.hasSerial) event.serial = box->serial_number;
      if (box->path != nullptr) event.path = box->path;
      kestrin_io::hid().freeEnumeration(box);
      events.push_back(std::move(event));
    }
    return taken;
  }

 private:
  FeedCalls calls;
  void* feed;
  int descriptor;
};

}  // namespace

std::unique_ptr<PlugSource> OpenSimPlugSource(std::string& error, bool& offered) {
  const kestrin_io::Attachment* boxes = kestrin_io::attached();
  offered = boxes != nullptr && boxes->plugFeed != nullptr;
  if (!offered) return nullptr;
  const FeedCalls& calls = *boxes->plugFeed;
  int fd = -1;
  void* feed = calls.open(&fd);
  if (feed == nullptr) {
    error = "the virtual box's plug events could not be opened";
    return nullptr;
  }
  return std::unique_ptr<PlugSource>(new SimSource(calls, feed, fd));
}

}  // namespace LibKestrin
