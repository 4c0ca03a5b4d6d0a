// The virtual box's plug events. The addon is linked to the system's hidapi;
// a process that runs it over the virtual box has the virtual box's library
// under that name instead, which alone has these entry points. They are
// looked up in the library that holds hid_enumerate, so nothing of the
// virtual box is linked into the addon.
#include <dlfcn.h>

#include <hidapi/hidapi.h>

#include "binding/plug_source.h"

namespace LibKestrin {

namespace {

using FeedOpen = void* (*)(int*);
using FeedNext = int (*)(void*, int*, hid_device_info**);
using FeedClose = void (*)(void*);

struct FeedCalls {
  FeedOpen open = nullptr;
  FeedNext next = nullptr;
  FeedClose close = nullptr;
};

// The hidapi library stays loaded as long as the addon, which needs it.
FeedCalls FindFeed() {
  FeedCalls calls;
  Dl_info where{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes an address
  if (dladdr(reinterpret_cast<void*>(&hid_enumerate), &where) == 0 || where.dli_fname == nullptr)
    return calls;
  void* library = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return calls;
  calls.open = reinterpret_cast<FeedOpen>(dlsym(library, "kestrin_sim_plug_feed_open"));
  calls.next = reinterpret_cast<FeedNext>(dlsym(library, "kestrin_sim_plug_feed_next"));
  calls.close = reinterpret_cast<FeedClose>(dlsym(library, "kestrin_sim_plug_feed_close"));
  // Our reference only: the library was loaded before and stays.
  dlclose(library);
  return calls;
}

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
      hid_free_enumeration(box);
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
  static const FeedCalls calls = FindFeed();
  offered = calls.open != nullptr && calls.next != nullptr && calls.close != nullptr;
  if (!offered) return nullptr;
  int fd = -1;
  void* feed = calls.open(&fd);
  if (feed == nullptr) {
    error = "the virtual box's plug events could not be opened";
    return nullptr;
  }
  return std::unique_ptr<PlugSource>(new SimSource(calls, feed, fd));
}

}  // namespace LibKestrin
