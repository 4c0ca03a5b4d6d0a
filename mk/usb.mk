# ---- The real USB stack ----
# A QEMU guest (plain emulation) with dummy_hcd, the kernel's HID gadget
# function and udevd: build/usb/kestrin-gadget serves virtual boxes on that
# bus and the suite in test/usb drives them through the ordinary kestrin.node
# and the system's hidapi (test/usb/run-guest.sh). The guest kernel comes
# from the package linux-image-amd64 depends on (apt-get download, kept in
# build/usb); each mode's logs are in build/usb/out-MODE.

USB_PACKAGES := qemu-system-x86 busybox-static cpio kmod udev
# The gadget: every file of test/usb/gadget, linked to the virtual box library.
gadget_DIR := build/usb
gadget_CXX = $(CXX)
gadget_FLAGS := -O2 -Isim/src $(call cflags,hidapi-libusb)
$(eval $(call plain_build,gadget))
GADGET_SOURCES := $(wildcard test/usb/gadget/*.cpp)

.PHONY: test-usb demo-usb bench-usb

.stamp-usb-packages:
	$(call need_packages,$(USB_PACKAGES))

build/usb/kestrin-gadget: $(call objects,gadget,$(GADGET_SOURCES)) | build
	@echo "  LINK $@"
	@$(CXX) -o $@ $^ build/Release/sim/libkestrin-sim.so -Wl,-rpath,'$$ORIGIN/../Release/sim' -lpthread

test-usb: build .stamp-usb-packages build/usb/kestrin-gadget | $(RESULTS)
	test/usb/run-guest.sh suite
	@cp build/usb/out-suite/results.tap $(RESULTS)/usb.tap

demo-usb: build .stamp-usb-packages build/usb/kestrin-gadget
	test/usb/run-guest.sh demo

# The real stack's figures, then the virtual box's, side by side.
# The plain C loop of hidapi calls is the floor the addon's exchange is
# measured against (bench/usb/exchange_floor.js, beside node-hid's calls).
bench-usb: build .stamp-usb-packages build/usb/kestrin-gadget
	$(CC) -std=c11 -Wall -Wextra -Werror -O2 -o build/usb/raw-exchange bench/usb/raw_exchange.c \
	  $(call cflags,hidapi-libusb) $(call libs,hidapi-libusb)
	test/usb/run-guest.sh bench
	@node bench/exchange.js > build/usb/virtual-exchange.json
	@node bench/update_throughput.js > build/usb/virtual-update.json
	@node bench/usb/compare.js build/usb/out-bench/real_stack.json build/usb/virtual-exchange.json \
	  build/usb/virtual-update.json build/usb/out-bench/exchange_floor.json
