# ---- What every part uses; builds nothing itself ----
# The running node (asked once), the source lists of the gyp files and the
# pkg-config flags (read once, by mk/vars.js, into build/mk/vars.mk, which
# make writes again when a gyp file, a test folder or the set-up changes),
# how each variant of the build (sanitizers, coverage, fuzzing) is made
# from binding.gyp, and the one compiler rule of the few builds outside it.

NODE_GYP := node_modules/.bin/node-gyp
# Version, ABI and version number, and apart (a path may hold spaces) the
# prefix beside it that holds its own headers (empty for none): the build
# uses those and downloads nothing; without them node-gyp finds headers as
# usual. Paths are quoted wherever a recipe hands them to the shell.
NODE_FACTS := $(shell node -p "[process.version, process.versions.modules, process.versions.node].join(' ')")
NODE_IDENTITY := $(word 1,$(NODE_FACTS)) abi $(word 2,$(NODE_FACTS))
NODEDIR := $(shell node -p "require('./tools/node-gyp').localNodeDir() || ''")
NODEDIR_FLAG := $(if $(NODEDIR),--nodedir='$(NODEDIR)')
NODE_INCLUDE := $(if $(NODEDIR),$(NODEDIR)/include/node,$(HOME)/.cache/node-gyp/$(word 3,$(NODE_FACTS))/include/node)

# What clang-tidy (mk/lint.mk) reads the binding with beside the device
# code's flags: Node's and node-addon-api's headers and the defines node-gyp
# gives.
BINDING_FLAGS = -I'$(NODE_INCLUDE)' -Inode_modules/node-addon-api \
  $(addprefix -D,$(kestrin_binding_defines)) -DNODE_GYP_MODULE_NAME=kestrin -DBUILDING_NODE_EXTENSION

# Test files at once in a JavaScript suite. They mostly wait on the boxes'
# timers (at 6 the suite keeps under a third of two cores busy, and 24 took
# half the time), but the callback soak's runs wait in real time: at 24 on
# two cores it failed twice in about 28 runs (under ASan, and with two Node
# lines at once).
TEST_CONCURRENCY ?= 6
GYP_SOURCES := binding.gyp source/sources.gypi sim/sources.gypi
# Where each suite leaves its counts for the closing line of make test and
# make check (mk/tests.mk); relative, as make's own names cannot hold a
# space (a recipe that runs elsewhere prefixes $(CURDIR), quoted).
RESULTS := build/results
$(RESULTS):
	@mkdir -p $@
# Every file of the working tree but builds and dependencies: what the
# copies of the tree (the variants below, the arm64 guest's) are refreshed from.
TREE_EXCLUDES := ./build './build-*' ./node_modules ./.git ./prebuilds
TREE_FILES := $(shell find . \( $(foreach e,$(TREE_EXCLUDES),-path $(e) -o) -false \) -prune -o -type f -print)
copy_tree = mkdir -p '$(1)' && \
  find '$(1)' -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules -exec rm -rf {} + && \
  tar $(foreach e,$(TREE_EXCLUDES),--exclude=$(e)) -cf - . | tar -C '$(1)' -xf - && \
  ln -sfn '$(CURDIR)/node_modules' '$(1)/node_modules'

# pkg-config packages whose flags the parts outside node-gyp take (lint,
# the USB gadget): $(call cflags,PKG...) and $(call libs,PKG...) give them.
DEVICE_PKGS := libtomcrypt
PKGS := $(sort hidapi-libusb $(DEVICE_PKGS))
cflags = $(foreach p,$(1),$(cflags.$(p)))
libs = $(foreach p,$(1),$(libs.$(p)))

VARS_MK := build/mk/vars.mk
include $(VARS_MK)
$(VARS_MK): mk/vars.js mk/common.mk $(GYP_SOURCES) $(wildcard test/native sim/test .stamp-packages)
	@mkdir -p $(@D)
	@node mk/vars.js $(PKGS) >$@.tmp && mv $@.tmp $@

# ---- The project's variants: the same binding.gyp with options ----
# $(call gyp_variant,DIR,OPTIONS,TARGETS,ENV): the working tree copied into
# DIR (its build/ kept between runs, so only what changed compiles again)
# and built there by node-gyp, configured as `make build` is (-Dkestrin_dev=1)
# plus OPTIONS (gyp variables, -Dname=value), with ENV before each node-gyp
# (CXX=... for another compiler); only TARGETS (all when empty) are built,
# VARIANT_JOBS compiles at once. The log is DIR/build/last-build.log.
VARIANT_JOBS ?= $(cores)
comma := ,
gyp_variant = $(call copy_tree,$(1)) && cd '$(1)' && \
  $(4) '$(CURDIR)/$(NODE_GYP)' configure $(NODEDIR_FLAG) -- -Dkestrin_dev=1 $(2) >configure.log 2>&1 || \
  { cat configure.log; exit 1; }; \
  $(4) '$(CURDIR)/$(NODE_GYP)' build $(NODEDIR_FLAG) -j $(VARIANT_JOBS) $(3) >build/last-build.log 2>&1 || \
  { cat build/last-build.log; exit 1; }

# ---- Plain compiler builds (the cross-compiled Windows files, the USB
# gadget: nothing binding.gyp describes) ----
# Each names itself in a part with NAME_DIR (objects in NAME_DIR/obj),
# NAME_CXX and NAME_FLAGS (its own flags beyond the common ones), then
# $(eval $(call plain_build,NAME)) gives it its compile rule, the same for
# every build: FILE.cpp to NAME_DIR/obj/FILE.o, -MMD keeping the headers it
# read in FILE.d so that a changed header rebuilds what includes it.
# $(call objects,NAME,SOURCES) names the objects of those sources.
CXXFLAGS_COMMON := -std=c++17 -Wall -Wextra -Werror -g
objects = $(patsubst %.cpp,$($(1)_DIR)/obj/%.o,$(2))
define plain_build
$$($(1)_DIR)/obj/%.o: %.cpp
	@mkdir -p $$(@D)
	@echo "  CXX($(1)) $$<"
	@$$($(1)_CXX) $$(CXXFLAGS_COMMON) $$($(1)_FLAGS) -MMD -MP -c $$< -o $$@
-include $$(wildcard $$(foreach d,* */* */*/*,$$($(1)_DIR)/obj/$$(d)/*.d))
endef
