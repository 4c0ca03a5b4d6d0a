# The project's commands. `make demo` and `make test` do the whole set-up
# (system packages, npm install, build) and then run; on a machine already
# set up they skip straight to the run.

SHELL := /bin/bash
NODE_GYP := node_modules/.bin/node-gyp
# Build against the headers installed with this machine's Node.js; nothing is downloaded.
NODEDIR := $(shell node -p "require('path').resolve(process.execPath, '../..')")
PACKAGES := g++ make python3 pkg-config libhidapi-dev libtomcrypt-dev liblua5.4-dev libgtest-dev
SIM_LIB_DIR := $(CURDIR)/build/Release/sim
SIM_ENV := LD_LIBRARY_PATH=$(SIM_LIB_DIR)
TEST_CONCURRENCY ?= 6
GYP_SOURCES := binding.gyp sim/sources.gypi test/native/sources.gypi
NATIVE_SOURCES := $(shell find source sim/src test/native -name '*.cpp' -o -name '*.h' 2>/dev/null)

.PHONY: all setup build test test-js test-native demo bench fuzz clean

all: build

setup: .stamp-packages node_modules/.stamp

# System packages: installed with apt-get when root, else the exact command is printed.
.stamp-packages:
	@missing=""; for p in $(PACKAGES); do \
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

# npm install without the package's own install script: make builds the
# development targets itself, once.
node_modules/.stamp: package.json .stamp-packages
	npm install --ignore-scripts --no-audit --no-fund
	@touch $@

build/config.gypi: $(GYP_SOURCES) node_modules/.stamp
	$(NODE_GYP) configure --nodedir=$(NODEDIR) -- -Dkestrin_dev=1

build: build/config.gypi
	@$(NODE_GYP) build --nodedir=$(NODEDIR) -j 2 >build/last-build.log 2>&1 || { cat build/last-build.log; exit 1; }
	@echo "built build/Release/kestrin.node, the virtual box and the native tests"

test: build
	build/Release/kestrin_native_tests --gtest_brief=1
	$(SIM_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) test/*.test.js

test-native: build
	build/Release/kestrin_native_tests

test-js: build
	$(SIM_ENV) node --test --test-concurrency=$(TEST_CONCURRENCY) test/*.test.js

demo: build
	$(SIM_ENV) node examples/demo.js

# Each benchmark prints one JSON line of figures; none of them fails the build.
bench: build
	@for b in bench/*.js; do $(SIM_ENV) node $$b || echo '{"bench":"'$$b'","error":"exited with '$$?'"}'; done

clean:
	rm -rf build .stamp-packages node_modules/.stamp
