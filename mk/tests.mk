# ---- The suites: make test, make check, each suite alone ----
# make test: the set-up and the build, then every suite (lint, native,
# JavaScript, the other Node lines, the package, the sanitizers, the fuzz
# smoke run, the real USB stack, the emulated arm64 guest) one after the
# other, the first failure stopping it, and at the end one line of every
# suite's counts and one of every suite's wall time. make check: lint, the
# native and the JavaScript suites, the quick loop before a commit, and its
# two lines. Each suite leaves its counts in build/results/ (GoogleTest's
# JSON, node's TAP beside the report it prints), which mk/summary.js reads.

JS_TESTS := test/*.test.js sim/test/*.test.js
export JS_TESTS
# On stdout the report node picks by itself (spec on a terminal, TAP
# otherwise); TAP into build/results/NAME.tap as well.
js_report = --test-reporter=$$([ -t 1 ] && echo spec || echo tap) --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination='$(CURDIR)/$(RESULTS)/$(1).tap'
native_report = --gtest_output=json:'$(CURDIR)/$(RESULTS)/$(1).json'
# A native suite in NATIVE_SHARDS processes at once (mk/gtest-shards.js): its
# tests wait on the boxes' timers (84 s of wall time for 11 s of CPU on two
# cores, in one process), and the longest of them takes 8.5 s alone.
NATIVE_SHARDS ?= 8
native_shards = node mk/gtest-shards.js $(NATIVE_SHARDS) '$(CURDIR)/$(RESULTS)/$(1).json'
NATIVE_SUITE = $(call native_shards,native) build/Release/kestrin_native_tests
JS_SUITE = node --test --test-concurrency=$(TEST_CONCURRENCY) \
  $(call js_report,js) $(JS_TESTS)
fresh_results = @rm -rf '$(RESULTS)' && mkdir -p '$(RESULTS)' && date +%s%3N >'$(RESULTS)/started'
summary = @node mk/summary.js '$(1)' '$(RESULTS)'
# A suite's command, its wall time kept for the closing lines.
timed = mk/timed.sh '$(RESULTS)' $(1)

.PHONY: test check test-native test-js test-package soak

test: build
	$(fresh_results)
	$(call timed,lint) $(MAKE) --no-print-directory lint
	$(call timed,native) $(NATIVE_SUITE) --gtest_brief=1
	$(call timed,JavaScript) $(JS_SUITE)
	$(call timed,node-lines) $(MAKE) --no-print-directory test-node
	$(call timed,windows) $(MAKE) --no-print-directory test-windows
	$(call timed,package) $(MAKE) --no-print-directory test-package
	$(call timed,sanitizers) $(MAKE) --no-print-directory test-sanitizers
	$(call timed,fuzz) $(MAKE) --no-print-directory fuzz-smoke
	$(call timed,USB) $(MAKE) --no-print-directory test-usb
	$(call timed,arm64) $(MAKE) --no-print-directory test-arm64
	$(call summary,make test)

check: build
	$(fresh_results)
	$(call timed,lint) $(MAKE) --no-print-directory lint
	$(call timed,native) $(NATIVE_SUITE) --gtest_brief=1
	$(call timed,JavaScript) $(JS_SUITE)
	$(call summary,make check)

test-native: build | $(RESULTS)
	$(NATIVE_SUITE)

test-js: build | $(RESULTS)
	$(JS_SUITE)

# The package as an application gets it: packed (with the prebuilt addon),
# installed from the tarball into a new application in a temporary folder
# (offline; what it takes from the registry comes from build/npm-cache,
# filled once) and used there, the virtual box opt-in included; then on each
# line of NODE_LINES as well, and the prebuilt file in the Debian 11 userland
# it was built in, under each line.
test-package: node_modules/.stamp prebuilds node-lines | $(RESULTS)
	@mk/prebuilt/build.sh userland
	KESTRIN_NODE_LINES='$(NODE_LINE_DIRS)' KESTRIN_USERLAND='$(CURDIR)/build-prebuild/debian11' \
	  node --test --test-reporter=spec --test-reporter-destination=stdout \
	  --test-reporter=tap --test-reporter-destination=$(RESULTS)/package.tap test/package/*.test.js

# The long soaks, never part of `make test` (which runs a short callback soak
# in the JavaScript suite, and no promise soak: its minutes do not fit the
# suite's budget on two cores). First the promise soak: SOAK_BOXES boxes
# driven through kestrin/promises for SOAK_SECONDS, every fault of the
# virtual box injected at random, unplugs and replugs, stops and closes from
# elsewhere, aborts, time-outs, watchers and updates mixed, each result
# checked byte for byte; the event loop's longest stall, heap, resident set
# and descriptors printed every 30 s and at the end, a FAIL line for each
# broken rule. SOAK_SEED (default: from the clock, printed at the start)
# makes the same choices again. Then the callback soak: SOAK_RUNS ordinary
# and live runs with random unplugs, memory flat.
SOAK_SECONDS ?= 600
SOAK_BOXES ?= 8
SOAK_RUNS ?= 20000
SOAK_SEED ?=
soak: build
	KESTRIN_SOAK_SECONDS='$(SOAK_SECONDS)' KESTRIN_SOAK_BOXES='$(SOAK_BOXES)' KESTRIN_SOAK_SEED='$(SOAK_SEED)' \
	  node test/soak_promises.js
	KESTRIN_SOAK_RUNS='$(SOAK_RUNS)' KESTRIN_SOAK_BOXES='$(SOAK_BOXES)' KESTRIN_SOAK_SEED='$(SOAK_SEED)' \
	  node --test --test-reporter=spec test/soak.test.js
