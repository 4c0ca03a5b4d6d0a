# The project's commands. `make demo` and `make test` do the whole set-up
# (system packages, npm install, build) and then run; on a machine already
# set up they skip straight to the run. `make help` lists every target.
# The rules are in mk/, one file for each kind of work, each saying at its
# top what it builds and where its output goes:
#   mk/common.mk      what every part uses: node, the source lists of the gyp
#                     files, pkg-config flags, the one compile rule
#   mk/setup.mk       the Debian packages and npm install
#   mk/build.mk       the node-gyp build in build/, the demo, the benchmarks
#   mk/tests.mk       make test, make check, each suite, the closing line
#   mk/lint.mk        ESLint, clang-tidy, clang-format
#   mk/node-lines.mk  the other Node lines and the prebuilt addon (mk/prebuilt/)
#   mk/sanitizers.mk  ASan+UBSan and TSan builds and runs, the native soak
#   mk/fuzz.mk        the libFuzzer harnesses and the script-API fuzzer
#   mk/coverage.mk    line and branch coverage
#   mk/usb.mk         the real USB stack in a QEMU guest
#   mk/windows.mk     the Windows x64 addon, cross-built with MinGW-w64, tested under Wine
#   mk/arm64.mk       the linux-arm64 prebuilt file and the suites in an arm64 guest

SHELL := /bin/bash

.PHONY: all help
all: build

# One line a target (make help).
help:
	@echo "make demo            set-up, build, then a tour of every capability on a virtual box"
	@echo "make test            set-up, build, then the whole suite (what CI runs)"
	@echo "make check           lint, the native and the JavaScript suites: the quick loop before a commit"
	@echo "make build           set-up and the build: the addon, the virtual box, the native tests"
	@echo "make setup           the Debian packages and npm install only"
	@echo "make test-native     the native tests (GoogleTest, against the box model)"
	@echo "make test-js         the JavaScript suite against virtual boxes"
	@echo "make test-node       the native and JavaScript suites under Node 20.3.0, 22, 24 and 26 (NODE_LINES) against the prebuilt addon"
	@echo "make prebuilds       the one Node-API kestrin.node of linux-x64 and of linux-arm64 into prebuilds/ (npm pack ships them), built in a Debian 11 userland"
	@echo "make prebuilds-windows  prebuilds/win32-x64/node.napi.node, cross-built with MinGW-w64 (make prebuilds makes it too)"
	@echo "make test-windows     the native tests and test/windows/ for Windows under Wine (node.exe of Node 22), against that file"
	@echo "make test-package    the packed tarball installed into a new application and used there, on every line"
	@echo "make lint            ESLint, clang-tidy and the .clang-format check (make test runs it first)"
	@echo "make lint-js         ESLint over every JavaScript file of the tree (eslint.config.js)"
	@echo "make test-sanitizers the native tests under ASan+UBSan and TSan, the JS suite on an ASan addon"
	@echo "make test-native-asan, test-native-tsan, test-js-asan   one of those"
	@echo "make test-usb        the real-USB suite in a QEMU guest (dummy_hcd, HID gadget, udev)"
	@echo "make test-arm64      the native, JavaScript and package tests in an emulated arm64 guest against the cross-built addon"
	@echo "make bench-arm64     the exchange benchmark in the arm64 guest (the emulator's figure, not an Arm machine's)"
	@echo "make demo-usb        the tour on the real USB stack"
	@echo "make bench           the benchmarks (figures, never pass/fail)"
	@echo "make bench-usb       exchange and update figures on the real USB stack beside the virtual box's"
	@echo "make fuzz            every fuzz harness for FUZZ_SECONDS (300) each, FUZZ_JOBS processes each, then a summary"
	@echo "make fuzz-envelope, fuzz-replies, fuzz-box, fuzz-script-api   one harness (same variables)"
	@echo "make fuzz-smoke      every fuzz seed once and the script-API fuzzer for 10 s (part of make test)"
	@echo "make fuzz-merge      fold what the fuzzers found, minimised, into the seed archives of fuzz/seeds"
	@echo "make soak            the JavaScript soaks (no sanitizer) on SOAK_BOXES (8) boxes: the promise layer for SOAK_SECONDS (600) with every fault, aborts, time-outs, plug events and updates, results checked byte for byte, stall, memory and descriptors printed; then SOAK_RUNS (20000) callback runs with random unplugs; SOAK_SEED to repeat"
	@echo "make soak-tsan       the native soak under TSan: 4 boxes driven from 12 threads, random unplugs, for SOAK_TSAN_SECONDS (600)"
	@echo "make coverage        line and branch coverage of source/ and sim/ from both suites"
	@echo "make format          apply .clang-format to every C++ file"
	@echo "make format-check    list the C++ files not in the .clang-format style (fails if any)"
	@echo "make lint-cpp        clang-tidy over source/ with the build's flags (.clang-tidy)"
	@echo "make clean           remove every build"

include mk/common.mk mk/setup.mk mk/build.mk mk/tests.mk mk/lint.mk mk/node-lines.mk \
  mk/sanitizers.mk mk/fuzz.mk mk/coverage.mk mk/usb.mk mk/windows.mk mk/arm64.mk
