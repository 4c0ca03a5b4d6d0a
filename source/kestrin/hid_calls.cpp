// Which HID calls the device code makes (hid_calls.h).
#include "kestrin/hid_calls.h"

#include <atomic>

namespace kestrin_io {
namespace {
std::atomic<const HidCalls*> base{nullptr};
std::atomic<const Attachment*> current{nullptr};
}  // namespace

const HidCalls& hid() {
  const Attachment* attachment = current.load(std::memory_order_acquire);
  if (attachment != nullptr) return *attachment->hid;
  return *base.load(std::memory_order_acquire);
}

void useBase(const HidCalls* calls) { base.store(calls, std::memory_order_release); }

bool attach(const Attachment* attachment) {
  if (attachment != nullptr &&
      (attachment->version != kAttachmentVersion || attachment->hid == nullptr))
    return false;
  current.store(attachment, std::memory_order_release);
  return true;
}

const Attachment* attached() { return current.load(std::memory_order_acquire); }

}  // namespace kestrin_io
