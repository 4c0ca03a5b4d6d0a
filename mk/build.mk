# ---- The project's build: node-gyp in build/ ----
# build/Release/kestrin.node (the addon), build/Release/sim/ (the virtual
# box library) and sim_control.node (its control addon), and
# build/Release/kestrin_native_tests; then the demo and the benchmarks that
# run on them, and clean.

# build/ holds the project's own configuration (the addon, the virtual box
# and the native tests) only while make made it last: `npm install` makes the
# consumer's addon alone there, `npx kestrin-build-sim` adds the virtual box
# without the tests. Another configuration, or another set of native test
# files (the configuration lists them), makes `make build` configure again.
# The node that runs make is part of the configuration too: under another
# version or ABI, build/ is built again from nothing (objects compiled
# against other headers would otherwise look up to date).
CONFIGURED := $(if $(findstring "-Dkestrin_dev=1",$(file <build/Makefile)),$(file <build/native-tests.list))
CONFIGURED_NODE := $(file <build/node-identity)
ifneq ($(strip $(CONFIGURED)) $(CONFIGURED_NODE),$(native_test_sources) $(NODE_IDENTITY))
.PHONY: build/config.gypi
endif
DEV_OUTPUTS := build/Release/kestrin.node build/Release/sim/libkestrin-sim.so \
  build/Release/sim_control.node build/Release/kestrin_native_tests

.PHONY: build demo bench clean

build/config.gypi: $(GYP_SOURCES) node_modules/.stamp
	@if [ -d build/Release ] && [ "$$(cat build/node-identity 2>/dev/null)" != '$(NODE_IDENTITY)' ]; then \
	  echo "make build: build/Release was built under another node; building it again for node $(NODE_IDENTITY)"; \
	  rm -rf build/Release; fi
	$(NODE_GYP) configure $(NODEDIR_FLAG) -- -Dkestrin_dev=1
	@echo '$(native_test_sources)' >build/native-tests.list
	@echo '$(NODE_IDENTITY)' >build/node-identity

build: build/config.gypi
	@$(NODE_GYP) build $(NODEDIR_FLAG) -j 2 >build/last-build.log 2>&1 || { cat build/last-build.log; exit 1; }
	@for f in $(DEV_OUTPUTS); do \
	  [ -e $$f ] || { echo "make build: $$f is missing after the build (build/last-build.log)"; exit 1; }; \
	done
	@echo "built build/Release/kestrin.node, the virtual box and the native tests"

demo: build
	node examples/demo.js

# Each benchmark prints one JSON line of figures; none of them fails the build.
bench: build
	@for b in bench/*.js; do node "$$b" || echo '{"bench":"'$$b'","error":"exited with '$$?'"}'; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-cov build-node build-prebuild prebuilds .stamp-packages .stamp-prebuild-packages .stamp-fuzz-packages .stamp-lint-packages node_modules/.stamp kestrin-*.tgz
