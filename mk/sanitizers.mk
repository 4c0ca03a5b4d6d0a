# ---- Sanitizers and the native soak ----
# binding.gyp built twice more, each in a copy of the tree: with
# -Dkestrin_sanitize=address,undefined in build-asan/addon (the addon, the
# virtual box and the native tests: the JavaScript suite runs inside that
# copy against its build, the sanitizer runtime preloaded into node, whose
# own leaks are not ours) and with -Dkestrin_sanitize=thread in
# build-tsan/tree (the native tests alone). Both native test binaries route
# the crypto calls through test/native/crypto_failures_test.cpp's wrappers
# (-Dkestrin_wrapped_crypto=1); build-asan/kestrin_native_tests and
# build-tsan/kestrin_native_tests are links to them.

SAN_CXX ?= g++
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ADDON_ASAN := build-asan/addon
TSAN_TREE := build-tsan/tree
NODE_ASAN_ENV = LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: test-sanitizers test-native-asan test-native-tsan test-js-asan soak-tsan

# Any file of the tree that changes refreshes the copy, so it never tests
# stale code; the copy's build/ stays, so only what changed compiles again.
$(ADDON_ASAN)/.built: $(TREE_FILES) node_modules/.stamp
	@$(call gyp_variant,$(ADDON_ASAN),-Dkestrin_sanitize=address$(comma)undefined -Dkestrin_wrapped_crypto=1)
	@touch '$@'

$(TSAN_TREE)/.built: $(TREE_FILES) node_modules/.stamp
	@$(call gyp_variant,$(TSAN_TREE),-Dkestrin_sanitize=thread -Dkestrin_wrapped_crypto=1,kestrin_native_tests)
	@touch '$@'

# The binary's rpath ($$ORIGIN/sim) is read from where the link points.
build-asan/kestrin_native_tests: $(ADDON_ASAN)/.built
	@ln -sfn addon/build/Release/kestrin_native_tests $@

build-tsan/kestrin_native_tests: $(TSAN_TREE)/.built
	@ln -sfn tree/build/Release/kestrin_native_tests $@

test-native-asan: build-asan/kestrin_native_tests | $(RESULTS)
	$(ASAN_ENV) $(call native_shards,native-asan) build-asan/kestrin_native_tests --gtest_brief=1

test-native-tsan: build-tsan/kestrin_native_tests | $(RESULTS)
	$(TSAN_ENV) $(call native_shards,native-tsan) build-tsan/kestrin_native_tests --gtest_brief=1

test-js-asan: $(ADDON_ASAN)/.built | $(RESULTS)
	cd $(ADDON_ASAN) && $(NODE_ASAN_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) \
	  $(call js_report,js-asan) $(JS_TESTS)

# The two copies build side by side (each with a job a core, so that one's
# configure and links overlap the other's compiles); the runs that follow go
# one after the other, since their tests wait in real time.
test-sanitizers:
	@$(MAKE) --no-print-directory -j2 build-asan/kestrin_native_tests build-tsan/kestrin_native_tests
	@$(MAKE) --no-print-directory test-native-asan test-native-tsan test-js-asan

# The native soak (test/native/soak_test.cpp: several boxes, random device
# operations from several threads at once, random unplugs) for a long time
# under TSan; `make test` runs it for one second in each native build.
SOAK_TSAN_SECONDS ?= 600
soak-tsan: build-tsan/kestrin_native_tests
	KESTRIN_NATIVE_SOAK_SECONDS=$(SOAK_TSAN_SECONDS) $(TSAN_ENV) build-tsan/kestrin_native_tests \
	  --gtest_filter='Soak.*'
