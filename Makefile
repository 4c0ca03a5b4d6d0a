# The project's commands. `make demo` and `make test` do the whole set-up
# (system packages, npm install, build) and then run; on a machine already
# set up they skip straight to the run.

SHELL := /bin/bash
NODE_GYP := node_modules/.bin/node-gyp
# Build against the headers beside this machine's Node.js when they are its
# own (nothing is downloaded); without them node-gyp finds headers as usual.
NODEDIR := $(shell node -p "require('./tools/node-gyp').localNodeDir() || ''")
NODEDIR_FLAG := $(if $(NODEDIR),--nodedir=$(NODEDIR))
PACKAGES := g++ make python3 pkg-config libhidapi-dev libtomcrypt-dev liblua5.4-dev libgtest-dev
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
# clang-tidy and clang-format for make lint (part of make test).
LINT_PACKAGES := clang-tidy clang-format
SIM_LIB_DIR := $(CURDIR)/build/Release/sim
SIM_ENV := LD_LIBRARY_PATH=$(SIM_LIB_DIR)
TEST_CONCURRENCY ?= 6
GYP_SOURCES := binding.gyp source/sources.gypi sim/sources.gypi

.PHONY: all help setup build test test-js test-native test-package lint-js demo bench fuzz clean

all: build

# One line a target (make help).
help:
	@echo "make demo            set-up, build, then a tour of every capability on a virtual box"
	@echo "make test            set-up, build, then the whole suite (what CI runs)"
	@echo "make build           set-up and the build: the addon, the virtual box, the native tests"
	@echo "make setup           the Debian packages and npm install only"
	@echo "make test-native     the native tests (GoogleTest, against the box model)"
	@echo "make test-js         the JavaScript suite against virtual boxes"
	@echo "make test-node       the native and JavaScript suites on the latest Node 22, 24 and 26 (NODE_LINES)"
	@echo "make prebuilds       each of those lines' kestrin.node into prebuilds/ (npm pack ships them)"
	@echo "make test-package    the packed tarball installed into a new application and used there, on every line"
	@echo "make lint            ESLint, clang-tidy and the .clang-format check (make test runs it first)"
	@echo "make lint-js         ESLint over every JavaScript file of the tree (eslint.config.js)"
	@echo "make test-sanitizers the native tests under ASan+UBSan and TSan, the JS suite on an ASan addon"
	@echo "make test-native-asan, test-native-tsan, test-js-asan   one of those"
	@echo "make test-usb        the real-USB suite in a QEMU guest (dummy_hcd, HID gadget, udev)"
	@echo "make demo-usb        the tour on the real USB stack"
	@echo "make bench           the benchmarks (figures, never pass/fail)"
	@echo "make bench-usb       exchange and update figures on the real USB stack beside the virtual box's"
	@echo "make fuzz            every fuzz harness for FUZZ_SECONDS (300) each, FUZZ_JOBS processes each, then a summary"
	@echo "make fuzz-envelope, fuzz-replies, fuzz-box, fuzz-script-api   one harness (same variables)"
	@echo "make fuzz-smoke      every fuzz seed once and the script-API fuzzer for 10 s (part of make test)"
	@echo "make fuzz-merge      fold what the fuzzers found, minimised, into fuzz/corpus"
	@echo "make soak            the JavaScript soak (no sanitizer): SOAK_RUNS (20000) ordinary and live runs on SOAK_BOXES (6) boxes, random unplugs"
	@echo "make soak-tsan       the native soak under TSan: 4 boxes driven from 12 threads, random unplugs, for SOAK_TSAN_SECONDS (600)"
	@echo "make coverage        line and branch coverage of source/ and sim/ from both suites"
	@echo "make format          apply .clang-format to every C++ file"
	@echo "make format-check    list the C++ files not in the .clang-format style (fails if any)"
	@echo "make lint-cpp        clang-tidy over source/ with the build's flags (.clang-tidy)"
	@echo "make clean           remove every build"


setup: .stamp-packages node_modules/.stamp

# System packages: installed with apt-get when root, else the exact command is printed.
define need_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing Debian packages. Install them with:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
	@touch $@
endef

.stamp-packages:
	$(call need_packages,$(PACKAGES))

.stamp-lint-packages:
	$(call need_packages,$(LINT_PACKAGES))

# Only `make fuzz` needs clang and its fuzzer runtime.
.stamp-fuzz-packages:
	$(call need_packages,$(FUZZ_PACKAGES))

# npm install without the package's own install script: make builds the
# development targets itself, once.
node_modules/.stamp: package.json package-lock.json .stamp-packages
	npm install --ignore-scripts --no-audit --no-fund
	@touch $@

# build/ holds the project's own configuration (the addon, the virtual box
# and the native tests) only while make made it last: `npm install` makes the
# consumer's addon alone there, `npx kestrin-build-sim` adds the virtual box
# without the tests. Another configuration, or another set of native test
# files (the configuration lists them), makes `make build` configure again.
# The node that runs make is part of the configuration too: under another
# version or ABI, build/ is built again from nothing (objects compiled
# against other headers would otherwise look up to date).
NATIVE_TEST_LIST := $(sort $(wildcard test/native/*_test.cpp))
NODE_IDENTITY := $(shell node -p "process.version + ' abi ' + process.versions.modules")
CONFIGURED := $(shell grep -qs '"-Dkestrin_dev=1"' build/Makefile && cat build/native-tests.list 2>/dev/null)
CONFIGURED_NODE := $(shell cat build/node-identity 2>/dev/null)
ifneq ($(strip $(CONFIGURED)) $(CONFIGURED_NODE),$(strip $(NATIVE_TEST_LIST)) $(NODE_IDENTITY))
.PHONY: build/config.gypi
endif
DEV_OUTPUTS := build/Release/kestrin.node build/Release/sim/libhidapi-libusb.so.0 \
  build/Release/sim_control.node build/Release/kestrin_native_tests

build/config.gypi: $(GYP_SOURCES) node_modules/.stamp
	@if [ -d build/Release ] && [ "$$(cat build/node-identity 2>/dev/null)" != '$(NODE_IDENTITY)' ]; then \
	  echo "make build: build/Release was built under another node; building it again for node $(NODE_IDENTITY)"; \
	  rm -rf build/Release; fi
	$(NODE_GYP) configure $(NODEDIR_FLAG) -- -Dkestrin_dev=1
	@echo '$(NATIVE_TEST_LIST)' >build/native-tests.list
	@echo '$(NODE_IDENTITY)' >build/node-identity

build: build/config.gypi
	@$(NODE_GYP) build $(NODEDIR_FLAG) -j 2 >build/last-build.log 2>&1 || { cat build/last-build.log; exit 1; }
	@for f in $(DEV_OUTPUTS); do \
	  [ -e $$f ] || { echo "make build: $$f is missing after the build (build/last-build.log)"; exit 1; }; \
	done
	@echo "built build/Release/kestrin.node, the virtual box and the native tests"

test: build
	$(MAKE) --no-print-directory lint
	build/Release/kestrin_native_tests --gtest_brief=1
	$(SIM_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) test/*.test.js
	$(MAKE) --no-print-directory test-node
	$(MAKE) --no-print-directory test-package
	$(MAKE) --no-print-directory test-sanitizers
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory test-usb

# The package as an application gets it: packed (with the prebuilt addons),
# installed from the tarball alone into a new application in a temporary
# folder (offline, with an empty npm cache) and used there, the virtual box
# opt-in included; then on each line of NODE_LINES as well.
test-package: node_modules/.stamp prebuilds
	KESTRIN_NODE_LINES='$(NODE_LINE_DIRS)' node --test --test-reporter=spec test/package/*.test.js

test-native: build
	build/Release/kestrin_native_tests

test-js: build
	$(SIM_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) test/*.test.js

# ESLint (eslint.config.js says which files and rules); needs no build.
lint-js: node_modules/.stamp
	node_modules/.bin/eslint --max-warnings=0 .

demo: build
	$(SIM_ENV) node examples/demo.js

# Each benchmark prints one JSON line of figures; none of them fails the build.
bench: build
	@for b in bench/*.js; do $(SIM_ENV) node $$b || echo '{"bench":"'$$b'","error":"exited with '$$?'"}'; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-node prebuilds .stamp-packages .stamp-fuzz-packages .stamp-lint-packages node_modules/.stamp kestrin-*.tgz

include mk/node-lines.mk

# ---- Style and lint of the C++ ----
# .clang-format is the style of every C++ file of the project; `make format`
# applies it, `make format-check` lists the files it would change (and
# fails). `make lint-cpp` runs clang-tidy (.clang-tidy: the checks and why
# some are left out) over source/, with the flags the build compiles it
# with, written to build/compile_commands.json for editors too.
CLANG_FORMAT ?= clang-format
CLANG_TIDY ?= clang-tidy
FORMAT_FILES = $(shell find source sim/src test/native fuzz test/usb/gadget \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null)
NODE_INCLUDE := $(if $(NODEDIR),$(NODEDIR)/include/node,$(HOME)/.cache/node-gyp/$(shell node -p process.versions.node)/include/node)
TIDY_DEVICE_FLAGS := -std=c++17 -Wall -Wextra -Isource $(shell pkg-config --cflags hidapi-libusb libtomcrypt 2>/dev/null)
TIDY_BINDING_FLAGS := $(TIDY_DEVICE_FLAGS) -I$(NODE_INCLUDE) -Inode_modules/nan \
  -DNODE_GYP_MODULE_NAME=kestrin -DBUILDING_NODE_EXTENSION
TIDY_DEVICE_SRC = $(call gypi_list,source/sources.gypi,kestrin_device_sources)
TIDY_BINDING_SRC = $(call gypi_list,source/sources.gypi,kestrin_binding_sources)
TIDY_JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: lint format format-check lint-cpp

# Every check of style and lint; make test runs it first.
lint: lint-js lint-cpp format-check

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: .stamp-lint-packages
	@changed=""; for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run -Werror $$f >/dev/null 2>&1 || changed="$$changed $$f"; \
	done; \
	if [ -n "$$changed" ]; then echo "not in the .clang-format style (make format):"; \
	  for f in $$changed; do echo "  $$f"; done; exit 1; fi

build/compile_commands.json: source/sources.gypi Makefile node_modules/.stamp
	@mkdir -p build
	@python3 -c 'import json,shlex,sys; d,dev,bind,df,bf=sys.argv[1:6]; \
	  e=lambda f,fl: {"directory": d, "file": f, "arguments": ["c++"] + shlex.split(fl) + ["-c", f]}; \
	  print(json.dumps([e(f,df) for f in dev.split()] + [e(f,bf) for f in bind.split()], indent=1))' \
	  "$(CURDIR)" "$(TIDY_DEVICE_SRC)" "$(TIDY_BINDING_SRC)" "$(TIDY_DEVICE_FLAGS)" "$(TIDY_BINDING_FLAGS)" >$@

lint-cpp: build/compile_commands.json .stamp-lint-packages
	@echo "clang-tidy over source/ ($(TIDY_JOBS) at a time)"
	@printf '%s\n' $(TIDY_DEVICE_SRC) $(TIDY_BINDING_SRC) | \
	  xargs -P $(TIDY_JOBS) -n 1 $(CLANG_TIDY) -quiet -p build 2>&1 | \
	  grep -v -E '^[0-9]+ warnings? generated\.$$|^Suppressed [0-9]+ warnings|^Use -header-filter' ; \
	  status=$${PIPESTATUS[1]}; [ $$status -eq 0 ] && echo "clang-tidy: clean" || { echo "clang-tidy: findings above"; exit 1; }

# ---- Reliability: sanitizer builds, fuzzing, soak ----
# The native tests are built twice more with plain compiler rules, under
# ASan+UBSan and under TSan, the device sources and the virtual box compiled
# straight into the test binary. The JavaScript suite runs against a copy of
# the project built by node-gyp with -Dkestrin_sanitize=address,undefined,
# the sanitizer runtime preloaded into node (whose own leaks are not ours).

SAN_CXX ?= g++
FUZZ_CXX ?= clang++-14
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1
gypi_list = $(shell python3 -c "import ast,sys; print(' '.join(ast.literal_eval(open('$(1)').read())['variables']['$(2)']))")
DEVICE_SRC := $(wildcard source/kestrin/*.cpp)
SIM_LIB_SRC = $(call gypi_list,sim/sources.gypi,sim_library_sources)
NATIVE_TEST_SRC := $(wildcard test/native/*_test.cpp)
SAN_HEADERS := $(shell find source sim/src test/native fuzz -name '*.h' -o -name '*.def' 2>/dev/null)
SAN_CXXFLAGS := -std=c++17 -Wall -Wextra -Werror -g -O1 -fno-omit-frame-pointer \
  -Isource -Isim/src -Itest/native -DKESTRIN_WRAPPED_CRYPTO \
  $(shell pkg-config --cflags hidapi-libusb lua5.4 libtomcrypt gtest 2>/dev/null)
# The crypto calls go through test/native/crypto_failures_test.cpp's wrappers;
# the hidapi calls through test/native/allocation_failures_test.cpp's, which
# keep its injected allocation failures out of the box model.
SAN_WRAP := ctr_start ctr_encrypt base64_encode base64_decode getrandom \
  hid_init hid_enumerate hid_free_enumeration hid_open_path hid_close hid_write \
  hid_read_timeout hid_get_serial_number_string
SAN_LIBS := $(foreach f,$(SAN_WRAP),-Wl,--wrap=$(f)) \
  $(shell pkg-config --libs lua5.4 libtomcrypt gtest_main gtest 2>/dev/null) -lpthread
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all
TSAN_FLAGS := -fsanitize=thread
SAN_OBJECTS = $(patsubst %.cpp,$(1)/obj/%.o,$(DEVICE_SRC) $(SIM_LIB_SRC) $(NATIVE_TEST_SRC))
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ADDON_ASAN := build-asan/addon
NODE_ASAN_ENV := LD_PRELOAD=$(shell $(SAN_CXX) -print-file-name=libasan.so) \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LD_LIBRARY_PATH=$(CURDIR)/$(ADDON_ASAN)/build/Release/sim

.PHONY: test-sanitizers test-native-asan test-native-tsan test-js-asan fuzz-build soak fuzz-merge fuzz-envelope fuzz-replies fuzz-box fuzz-script-api

build-asan/obj/%.o: %.cpp $(SAN_HEADERS)
	@mkdir -p $(dir $@)
	@echo "  CXX(asan) $<"
	@$(SAN_CXX) $(SAN_CXXFLAGS) $(ASAN_FLAGS) -c $< -o $@

build-tsan/obj/%.o: %.cpp $(SAN_HEADERS)
	@mkdir -p $(dir $@)
	@echo "  CXX(tsan) $<"
	@$(SAN_CXX) $(SAN_CXXFLAGS) $(TSAN_FLAGS) -c $< -o $@

build-asan/kestrin_native_tests: $(call SAN_OBJECTS,build-asan)
	@$(SAN_CXX) $(ASAN_FLAGS) -o $@ $^ $(SAN_LIBS)

build-tsan/kestrin_native_tests: $(call SAN_OBJECTS,build-tsan)
	@$(SAN_CXX) $(TSAN_FLAGS) -o $@ $^ $(SAN_LIBS)

test-native-asan: build-asan/kestrin_native_tests
	$(ASAN_ENV) build-asan/kestrin_native_tests --gtest_brief=1

test-native-tsan: build-tsan/kestrin_native_tests
	$(TSAN_ENV) build-tsan/kestrin_native_tests --gtest_brief=1

# A copy of the working tree (its build directory kept between runs), built
# with the sanitizers; the tests run from inside it against that build. Any
# file of the tree that changes refreshes the copy, so it never tests stale code.
TREE_FILES := $(shell find . \( -path ./build -o -path './build-*' -o -path ./node_modules -o -path ./.git -o -path ./prebuilds \) -prune -o -type f -print)
$(ADDON_ASAN)/.built: $(TREE_FILES) node_modules/.stamp
	@mkdir -p $(ADDON_ASAN)
	@find $(ADDON_ASAN) -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules -exec rm -rf {} +
	@tar --exclude=./build --exclude='./build-*' --exclude=./node_modules --exclude=./.git --exclude=./prebuilds -cf - . | tar -C $(ADDON_ASAN) -xf -
	@ln -sfn $(CURDIR)/node_modules $(ADDON_ASAN)/node_modules
	@cd $(ADDON_ASAN) && $(CURDIR)/$(NODE_GYP) configure $(NODEDIR_FLAG) -- -Dkestrin_dev=1 \
	  -Dkestrin_sanitize=address,undefined >/dev/null 2>&1 && \
	  $(CURDIR)/$(NODE_GYP) build $(NODEDIR_FLAG) -j 2 >build/last-build.log 2>&1 || \
	  { cat build/last-build.log; exit 1; }
	@touch $@

test-js-asan: $(ADDON_ASAN)/.built
	cd $(ADDON_ASAN) && $(NODE_ASAN_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) test/*.test.js

# The sanitizer objects build in parallel (one job a core); the runs that
# follow go one after the other, since their tests wait in real time.
SAN_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
test-sanitizers:
	@$(MAKE) --no-print-directory -j$(SAN_JOBS) build-asan/kestrin_native_tests build-tsan/kestrin_native_tests
	@$(MAKE) --no-print-directory test-native-asan test-native-tsan test-js-asan

# libFuzzer harnesses: the device sources built with the fuzzer's coverage
# and ASan+UBSan, against the fuzz box in place of hidapi (the box harness:
# against the virtual box itself), all under virtual time. Findings land in
# build-fuzz/findings; the growing corpora in build-fuzz/corpus; the seeds,
# minimised, in fuzz/corpus (make fuzz-merge). Each run's log is
# build-fuzz/NAME.log; the summary at the end gives executions, executions
# per second and coverage features per harness.
FUZZ_FLAGS := -std=c++17 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -fsanitize-coverage-ignorelist=fuzz/coverage_ignore.txt -Isource -Isim/src -Ifuzz \
  $(shell pkg-config --cflags hidapi-libusb lua5.4 libtomcrypt 2>/dev/null)
# FUZZ_JOBS processes per harness share its growing corpus (each picks up
# what the others add); each writes build-fuzz/NAME-N.log, and the summary
# adds their figures up.
FUZZ_RUN = mkdir -p build-fuzz/corpus/$(2) build-fuzz/findings && rm -f build-fuzz/$(2)-*.log && \
  pids=; for job in $$(seq 1 $(FUZZ_JOBS)); do \
    $(3) build-fuzz/$(1) -max_total_time=$(FUZZ_SECONDS) -timeout=120 -max_len=4096 \
      -artifact_prefix=build-fuzz/findings/ -print_final_stats=1 \
      build-fuzz/corpus/$(2) fuzz/corpus/$(2) $(4) >build-fuzz/$(2)-$$job.log 2>&1 & pids="$$pids $$!"; \
  done; status=0; for pid in $$pids; do wait $$pid || status=1; done; \
  grep -hE '^(\#[0-9]+[[:space:]]+DONE|==[0-9]+==ERROR|.*check failed)' build-fuzz/$(2)-*.log; \
  fuzz/summary.sh build-fuzz $(2); exit $$status

build-fuzz/%_fuzz: fuzz/%_fuzz.cpp fuzz/fuzz_box.cpp fuzz/coverage_ignore.txt $(DEVICE_SRC) sim/src/virtual_clock.cpp $(SAN_HEADERS)
	@mkdir -p build-fuzz
	$(FUZZ_CXX) $(FUZZ_FLAGS) -o $@ $< fuzz/fuzz_box.cpp $(DEVICE_SRC) sim/src/virtual_clock.cpp \
	  $(shell pkg-config --libs libtomcrypt 2>/dev/null) -lpthread

fuzz-build: .stamp-fuzz-packages build-fuzz/envelope_fuzz build-fuzz/replies_fuzz build-fuzz/box_fuzz

fuzz: fuzz-build build
	@rm -f build-fuzz/*.log
	@$(MAKE) --no-print-directory fuzz-envelope fuzz-replies fuzz-box fuzz-script-api
	@fuzz/summary.sh build-fuzz

# One harness at a time; several may run at once.
fuzz-envelope: fuzz-build
	@$(call FUZZ_RUN,envelope_fuzz,envelope)
fuzz-replies: fuzz-build
	@$(call FUZZ_RUN,replies_fuzz,replies)
fuzz-box: fuzz-build
	@$(call FUZZ_RUN,box_fuzz,box)

# The fast version `make test` runs: every seed of each harness once (each
# must pass the harness's checks), then the script-API fuzzer for a few
# seconds. Findings land in build-fuzz/findings as in a long run.
FUZZ_SMOKE_SECONDS ?= 10
.PHONY: fuzz-smoke
fuzz-smoke: fuzz-build build build-fuzz/addon-vt/kestrin.node
	@mkdir -p build-fuzz/findings
	@for pair in envelope_fuzz:envelope replies_fuzz:replies box_fuzz:box; do \
	  h=$${pair%%:*}; c=$${pair##*:}; \
	  build-fuzz/$$h -runs=0 -timeout=120 -max_len=4096 -artifact_prefix=build-fuzz/findings/ \
	    fuzz/corpus/$$c >build-fuzz/smoke-$$c.log 2>&1 || { tail -40 build-fuzz/smoke-$$c.log; exit 1; }; \
	  echo "$$c: $$(grep -aE '^#[0-9]+[[:space:]]+DONE' build-fuzz/smoke-$$c.log | tail -1)"; \
	done
	@$(SIM_ENV) node fuzz/script_api.js --seconds $(FUZZ_SMOKE_SECONDS) --addon build-fuzz/addon-vt/kestrin.node
fuzz-script-api: build build-fuzz/addon-vt/kestrin.node
	@mkdir -p build-fuzz
	$(SIM_ENV) node fuzz/script_api.js --seconds $(FUZZ_SECONDS) --addon build-fuzz/addon-vt/kestrin.node \
	  | tee build-fuzz/script_api.log

# The long soak: thousands of runs on several boxes with random unplugs,
# memory reported after the warm-up and at the end (`make test` runs a short
# one as part of the suite).
SOAK_RUNS ?= 20000
SOAK_BOXES ?= 6
soak: build
	KESTRIN_SOAK_RUNS=$(SOAK_RUNS) KESTRIN_SOAK_BOXES=$(SOAK_BOXES) $(SIM_ENV) \
	  node --test --test-reporter=spec test/soak.test.js

# ---- The real USB stack: a QEMU guest (plain emulation) with dummy_hcd, the
# kernel's HID gadget function and udevd; kestrin-gadget serves virtual boxes
# on that bus and the suite in test/usb drives them through the ordinary
# kestrin.node and the system's hidapi. The guest kernel comes from the
# package linux-image-amd64 depends on (apt-get download, kept in build/usb).
USB_PACKAGES := qemu-system-x86 busybox-static cpio kmod udev
GADGET_SRC := $(wildcard test/usb/gadget/*.cpp)
GADGET_HEADERS := $(wildcard test/usb/gadget/*.h) sim/src/sim.h

.PHONY: test-usb demo-usb bench-usb

.stamp-usb-packages:
	$(call need_packages,$(USB_PACKAGES))

build/usb/kestrin-gadget: $(GADGET_SRC) $(GADGET_HEADERS) | build
	@mkdir -p build/usb
	$(CXX) -std=c++17 -Wall -Wextra -Werror -O2 -g -Isim/src \
	  $(shell pkg-config --cflags hidapi-libusb 2>/dev/null) -o $@ $(GADGET_SRC) \
	  build/Release/sim/libhidapi-libusb.so.0 -Wl,-rpath,'$$ORIGIN/../Release/sim' -lpthread

test-usb: build .stamp-usb-packages build/usb/kestrin-gadget
	test/usb/run-guest.sh suite

demo-usb: build .stamp-usb-packages build/usb/kestrin-gadget
	test/usb/run-guest.sh demo

# The real stack's figures, then the virtual box's, side by side.
# The plain C loop of hidapi calls is the floor the addon's exchange is
# measured against (bench/usb/exchange_floor.js, beside node-hid's calls).
bench-usb: build .stamp-usb-packages build/usb/kestrin-gadget
	$(CC) -std=c11 -Wall -Wextra -Werror -O2 -o build/usb/raw-exchange bench/usb/raw_exchange.c \
	  $(shell pkg-config --cflags --libs hidapi-libusb)
	test/usb/run-guest.sh bench
	@$(SIM_ENV) node bench/exchange.js > build/usb/virtual-exchange.json
	@$(SIM_ENV) node bench/update_throughput.js > build/usb/virtual-update.json
	@node bench/usb/compare.js build/usb/out-bench/real_stack.json build/usb/virtual-exchange.json \
	  build/usb/virtual-update.json build/usb/out-bench/exchange_floor.json

# ---- Reliability in depth: the box harness, corpus minimising ----
build-fuzz/box_fuzz: fuzz/box_fuzz.cpp $(SIM_LIB_SRC) $(SAN_HEADERS)
	@mkdir -p build-fuzz
	$(FUZZ_CXX) $(FUZZ_FLAGS) -o $@ $< $(SIM_LIB_SRC) \
	  $(shell pkg-config --libs lua5.4 libtomcrypt 2>/dev/null) -lpthread

# Folds what the runs found into the seed corpora of the repository: of the
# inputs of build-fuzz/corpus, only those that add coverage to the seeds are
# added (libFuzzer -merge=1); the seeds keep their names.
fuzz-merge: fuzz-build
	@for pair in envelope_fuzz:envelope replies_fuzz:replies box_fuzz:box; do \
	  h=$${pair%%:*}; c=$${pair##*:}; mkdir -p build-fuzz/corpus/$$c fuzz/corpus/$$c; \
	  build-fuzz/$$h -merge=1 -max_len=4096 fuzz/corpus/$$c build-fuzz/corpus/$$c \
	    2>&1 | grep -E 'MERGE-OUTER: [0-9]+ new files'; \
	  echo "fuzz/corpus/$$c: $$(ls fuzz/corpus/$$c | wc -l) inputs"; \
	done

# The script-API fuzzer's addon: the shipped sources plus the one file that
# installs virtual time, built by plain compiler rules against the virtual
# box library (never what `npm install` builds).
BINDING_SRC = $(call gypi_list,source/sources.gypi,kestrin_binding_sources)
VT_ADDON_FLAGS := -std=c++17 -O1 -g -fPIC -pthread -Wall -Wextra -Werror -Wno-unused-parameter \
  -DNODE_GYP_MODULE_NAME=kestrin -DBUILDING_NODE_EXTENSION -DUSING_UV_SHARED=1 -DUSING_V8_SHARED=1 \
  -I$(NODEDIR)/include/node -Inode_modules/nan -Isource -Isim/src \
  $(shell pkg-config --cflags hidapi-libusb libtomcrypt 2>/dev/null)
build-fuzz/addon-vt/kestrin.node: fuzz/virtual_time_addon.cpp $(DEVICE_SRC) $(BINDING_SRC) $(SAN_HEADERS) | build
	@mkdir -p $(dir $@)
	$(SAN_CXX) $(VT_ADDON_FLAGS) -shared -o $@ fuzz/virtual_time_addon.cpp $(DEVICE_SRC) $(BINDING_SRC) \
	  $(SIM_LIB_DIR)/libhidapi-libusb.so.0 $(shell pkg-config --libs libtomcrypt 2>/dev/null)

# The native soak (test/native/soak_test.cpp: several boxes, random device
# operations from several threads at once, random unplugs) for a long time
# under TSan; `make test` runs it for one second in each native build.
SOAK_TSAN_SECONDS ?= 600
.PHONY: soak-tsan
soak-tsan: build-tsan/kestrin_native_tests
	KESTRIN_NATIVE_SOAK_SECONDS=$(SOAK_TSAN_SECONDS) $(TSAN_ENV) build-tsan/kestrin_native_tests \
	  --gtest_filter='Soak.*'

# ---- Coverage ----
# A copy of the tree (like the sanitizer copy) built by node-gyp with gcc's
# --coverage, its native tests linked with the failure wrappers of the
# sanitizer builds (the cipher's and the random source's failures are reached
# only through them); the native tests and the JavaScript suite run in it, then
# gcovr reports source/ and sim/ apart: line and branch coverage per file
# and the lines not reached (branches of exception paths that the compiler
# adds behind every call that may throw are left out of the branch count).
COV_PACKAGES := gcovr
COV_TREE := build-cov/tree
.PHONY: coverage
.stamp-coverage-packages:
	$(call need_packages,$(COV_PACKAGES))

$(COV_TREE)/.built: $(TREE_FILES) node_modules/.stamp
	@mkdir -p $(COV_TREE)
	@find $(COV_TREE) -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules -exec rm -rf {} +
	@tar --exclude=./build --exclude='./build-*' --exclude=./node_modules --exclude=./.git --exclude=./prebuilds -cf - . | tar -C $(COV_TREE) -xf -
	@ln -sfn $(CURDIR)/node_modules $(COV_TREE)/node_modules
	@cd $(COV_TREE) && CXXFLAGS=--coverage LDFLAGS=--coverage $(CURDIR)/$(NODE_GYP) configure \
	  --nodedir=$(NODEDIR) -- -Dkestrin_dev=1 \
	  -Dkestrin_test_ldflags='$(foreach f,$(SAN_WRAP),-Wl,--wrap=$(f))' >/dev/null 2>&1 && \
	  CXXFLAGS=--coverage LDFLAGS=--coverage $(CURDIR)/$(NODE_GYP) build --nodedir=$(NODEDIR) -j 2 \
	  >build/last-build.log 2>&1 || { cat build/last-build.log; exit 1; }
	@touch $@

coverage: .stamp-coverage-packages $(COV_TREE)/.built
	@find $(COV_TREE)/build -name '*.gcda' -delete
	cd $(COV_TREE) && build/Release/kestrin_native_tests --gtest_brief=1
	cd $(COV_TREE) && LD_LIBRARY_PATH=$(CURDIR)/$(COV_TREE)/build/Release/sim \
	  node --test --test-concurrency=$(TEST_CONCURRENCY) test/*.test.js
	@test/coverage.sh $(COV_TREE)
