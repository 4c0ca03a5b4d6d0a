# ---- Sanitizers and the native soak ----
# The native tests built twice more by plain compiler rules, under ASan+UBSan
# (build-asan/kestrin_native_tests) and under TSan (build-tsan/...), the
# device sources and the virtual box compiled straight into the test binary.
# The JavaScript suite runs against a copy of the project built by node-gyp
# with -Dkestrin_sanitize=address,undefined (build-asan/addon), the sanitizer
# runtime preloaded into node (whose own leaks are not ours).

SAN_CXX ?= g++
SAN_FLAGS := -O1 -fno-omit-frame-pointer -Isource -Isim/src -Isim/test -Itest/native -DKESTRIN_WRAPPED_CRYPTO \
  $(call cflags,hidapi-libusb $(DEVICE_PKGS) $(SIM_PKGS) gtest_main)
asan_DIR := build-asan
asan_CXX = $(SAN_CXX)
asan_FLAGS = $(SAN_FLAGS) $(ASAN_FLAGS)
tsan_DIR := build-tsan
tsan_CXX = $(SAN_CXX)
tsan_FLAGS = $(SAN_FLAGS) $(TSAN_FLAGS)
$(eval $(call plain_build,asan))
$(eval $(call plain_build,tsan))
# The crypto calls go through test/native/crypto_failures_test.cpp's wrappers.
SAN_WRAP := ctr_start ctr_encrypt base64_encode base64_decode getrandom
SAN_LIBS := $(foreach f,$(SAN_WRAP),-Wl,--wrap=$(f)) $(call libs,$(sort $(DEVICE_PKGS) $(SIM_PKGS)) gtest_main) -lpthread
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all
TSAN_FLAGS := -fsanitize=thread
SAN_SOURCES := $(kestrin_device_sources) $(sim_library_sources) $(native_test_sources)
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ADDON_ASAN := build-asan/addon
NODE_ASAN_ENV = LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: test-sanitizers test-native-asan test-native-tsan test-js-asan soak-tsan

build-asan/kestrin_native_tests: $(call objects,asan,$(SAN_SOURCES))
	@$(SAN_CXX) $(ASAN_FLAGS) -o $@ $^ $(SAN_LIBS)

build-tsan/kestrin_native_tests: $(call objects,tsan,$(SAN_SOURCES))
	@$(SAN_CXX) $(TSAN_FLAGS) -o $@ $^ $(SAN_LIBS)

test-native-asan: build-asan/kestrin_native_tests | $(RESULTS)
	$(ASAN_ENV) $(call native_shards,native-asan) build-asan/kestrin_native_tests --gtest_brief=1

test-native-tsan: build-tsan/kestrin_native_tests | $(RESULTS)
	$(TSAN_ENV) $(call native_shards,native-tsan) build-tsan/kestrin_native_tests --gtest_brief=1

# A copy of the working tree (its build directory kept between runs), built
# with the sanitizers; the tests run from inside it against that build. Any
# file of the tree that changes refreshes the copy, so it never tests stale code.
$(ADDON_ASAN)/.built: $(TREE_FILES) node_modules/.stamp
	@$(call copy_tree,$(ADDON_ASAN))
	@cd $(ADDON_ASAN) && '$(CURDIR)/$(NODE_GYP)' configure $(NODEDIR_FLAG) -- -Dkestrin_dev=1 \
	  -Dkestrin_sanitize=address,undefined >/dev/null 2>&1 && \
	  '$(CURDIR)/$(NODE_GYP)' build $(NODEDIR_FLAG) -j 2 >build/last-build.log 2>&1 || \
	  { cat build/last-build.log; exit 1; }
	@touch $@

test-js-asan: $(ADDON_ASAN)/.built | $(RESULTS)
	cd $(ADDON_ASAN) && $(NODE_ASAN_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) \
	  $(call js_report,js-asan) $(JS_TESTS)

# The sanitizer objects build in parallel (one job a core); the runs that
# follow go one after the other, since their tests wait in real time.
SAN_JOBS ?= $(cores)
test-sanitizers:
	@$(MAKE) --no-print-directory -j$(SAN_JOBS) build-asan/kestrin_native_tests build-tsan/kestrin_native_tests
	@$(MAKE) --no-print-directory test-native-asan test-native-tsan test-js-asan

# The native soak (test/native/soak_test.cpp: several boxes, random device
# operations from several threads at once, random unplugs) for a long time
# under TSan; `make test` runs it for one second in each native build.
SOAK_TSAN_SECONDS ?= 600
soak-tsan: build-tsan/kestrin_native_tests
	KESTRIN_NATIVE_SOAK_SECONDS=$(SOAK_TSAN_SECONDS) $(TSAN_ENV) build-tsan/kestrin_native_tests \
	  --gtest_filter='Soak.*'
