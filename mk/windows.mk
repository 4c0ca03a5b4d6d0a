# ---- Windows x64: the addon cross-built with MinGW-w64 ----
# `make prebuilds-windows` (and `make prebuilds`) makes
# prebuilds/win32-x64/node.napi.node: the same sources as binding.gyp's
# kestrin (source/sources.gypi), with the Windows files in place of the
# Linux ones, compiled by MinGW-w64's g++ (POSIX threads) against
# node-api-headers and linked to node.exe's Node-API entries through the
# import library made from its def file (mk/windows.sh headers). hidapi's
# Windows back end and LibTomCrypt, from Debian's source packages (pinned
# and checked in mk/windows.sh), are built in, and libstdc++, libgcc and
# winpthread linked statically: the file needs only DLLs that Windows has
# (tools/windows-pe.js checks its import table against that list, and that
# it exports the module's entries only).
# Objects in build/windows/obj; what mk/windows.sh fetches in build/windows.

WIN_HOST := x86_64-w64-mingw32
WIN_CXX := $(WIN_HOST)-g++-posix
WIN_CC := $(WIN_HOST)-gcc-posix
WIN_OUT := build/windows
WIN_PREBUILT := prebuilds/win32-x64/node.napi.node
# The virtual box the package carries for Windows, beside the addon but not
# in it (a Windows machine has no build of it: kestrin-build-sim is Linux's).
WIN_SIM_PREBUILT := prebuilds/win32-x64/sim/sim_control.node
WIN_HIDAPI := $(WIN_OUT)/src/hidapi
WIN_TOMCRYPT := $(WIN_OUT)/src/libtomcrypt
WIN_PACKAGES := g++-mingw-w64-x86-64 dpkg-dev googletest

# The Linux-only files of the lists, and what takes their place.
WIN_LINUX_ONLY := source/binding/plug_source_udev.cpp
WIN_OWN := source/binding/plug_source_windows.cpp source/binding/host_module_windows.cpp
WIN_SOURCES := $(kestrin_device_sources) $(kestrin_system_sources) $(filter-out $(WIN_LINUX_ONLY),$(kestrin_binding_sources)) $(WIN_OWN)

# uv.h (the binding's loop handles; node.exe exports libuv) from the running
# node's headers, which carry libuv's Windows header too.
win_DIR := $(WIN_OUT)
win_CXX := $(WIN_CXX)
win_FLAGS := -O2 -Wno-cast-function-type -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE \
  -I$(WIN_OUT)/node-api-headers/include -I$(NODE_INCLUDE) -Inode_modules/node-addon-api \
  $(addprefix -D,$(kestrin_binding_defines)) -DNODE_GYP_MODULE_NAME=kestrin -DBUILDING_NODE_EXTENSION \
  -Isource -I$(WIN_OUT)/include -I$(WIN_TOMCRYPT)/src/headers
$(eval $(call plain_build,win))
WIN_OBJECTS := $(call objects,win,$(WIN_SOURCES))

.PHONY: prebuilds-windows
prebuilds: prebuilds-windows prebuilds/sources.sha256
prebuilds-windows: $(WIN_PREBUILT) $(WIN_SIM_PREBUILT)

# The digest npm pack checks is written once both files are made from these
# sources: a Windows file made alone leaves it as it was.
prebuilds/sources.sha256: $(PREBUILT) $(WIN_PREBUILT) $(WIN_SIM_PREBUILT)
	@node tools/prebuilds.js stamp

.stamp-windows-packages: mk/windows.mk
	$(call need_packages,$(WIN_PACKAGES))

# The three source packages, unpacked (one stamp: one run of the script).
WIN_SRC := $(WIN_OUT)/src/.complete
$(WIN_SRC): mk/windows.sh | .stamp-windows-packages
	@mk/windows.sh sources
$(WIN_OUT)/lib/libtomcrypt.a: $(WIN_SRC)
	@mk/windows.sh tomcrypt
# The headers come with the import library.
$(WIN_OUT)/lib/libnode_api.a: mk/windows.sh | .stamp-windows-packages
	@mk/windows.sh headers

# Every object waits for the fetched headers (order only: they do not change).
$(WIN_OBJECTS) $(WIN_OUT)/obj/hid.o: | $(WIN_SRC) $(WIN_OUT)/lib/libnode_api.a

# hidapi's Windows back end as its own build compiles it (C, its folder's
# headers); it loads hid.dll and cfgmgr32.dll itself at hid_init. Its
# entries are marked for export (what a hidapi DLL wants): the directives
# that say so are dropped, so that the addon exports none of them.
# The pinned source is patched into the objects' folder, its tree left as
# unpacked: WIN_HIDAPI_PATCHES say what each changes.
# - hidapi-windows-exclusive-open: the read-write open is exclusive (share
#   mode 0) with no fall-back to an open without access rights when another
#   handle holds the box, so a box held elsewhere is listed in use and
#   connectBox refuses it, as with the libusb back end's claim.
WIN_HIDAPI_PATCHES := mk/patches/hidapi-windows-exclusive-open.patch
$(WIN_OUT)/obj/hid.o: $(WIN_SRC) $(WIN_HIDAPI_PATCHES)
	@mkdir -p $(@D)
	@echo "  CC(win) hidapi windows/hid.c (patched)"
	@cp "$(WIN_HIDAPI)/windows/hid.c" "$(WIN_OUT)/obj/hid.c"
	@for p in $(WIN_HIDAPI_PATCHES); do patch -s -p2 -d "$(WIN_OUT)/obj" <"$$p" || exit 1; done
	@$(WIN_CC) -O2 -D_WIN32_WINNT=0x0A00 -I$(WIN_HIDAPI)/hidapi -I$(WIN_HIDAPI)/windows -c $(WIN_OUT)/obj/hid.c -o $@
	@$(WIN_HOST)-objcopy --remove-section=.drectve $@

# The libuv entries the binding calls, which node.exe exports beside
# Node-API's: their import library, from the names the objects leave open.
$(WIN_OUT)/lib/libnode_uv.a: $(WIN_OBJECTS)
	@mkdir -p $(@D)
	@{ echo 'NAME node.exe'; echo EXPORTS; \
	  $(WIN_HOST)-nm -u $(WIN_OBJECTS) | awk '$$1 == "U" && $$2 ~ /^uv_/ { print $$2 }' | sort -u; } >$(WIN_OUT)/lib/node_uv.def
	@$(WIN_HOST)-dlltool -d $(WIN_OUT)/lib/node_uv.def -y $@ -D node.exe

# Only the module's entry is exported (what NAPI_MODULE marks dllexport).
$(WIN_PREBUILT): $(WIN_OBJECTS) $(WIN_OUT)/obj/hid.o $(WIN_OUT)/lib/libtomcrypt.a $(WIN_OUT)/lib/libnode_api.a \
  $(WIN_OUT)/lib/libnode_uv.a mk/windows.mk mk/windows.sh
	@mkdir -p $(@D)
	@echo "  LINK(win) $@"
	@$(WIN_CXX) -shared -s -o $@ $(WIN_OBJECTS) $(WIN_OUT)/obj/hid.o $(WIN_OUT)/lib/libtomcrypt.a \
	  $(WIN_OUT)/lib/libnode_api.a $(WIN_OUT)/lib/libnode_uv.a -static \
	  -lbcrypt -luser32 -lws2_32
	@node tools/windows-pe.js "$@"
	@echo "prebuilds: $@ ($$(wc -c <"$@") bytes)"

# ---- The virtual box for Windows: sim_control.node for win32 ----
# The box library and its control addon in one file (no DLL beside it: a
# search-order trick would be needed to find one), Lua and LibTomCrypt built
# in; it hands its attachment to the Windows kestrin.node through the same
# registry as on Linux (sim/index.js loads it on win32). The plug feed's
# wake-up is a loopback socket pair there (sim/src/plug_wake_windows.cpp).
WIN_SIM := $(WIN_OUT)/sim/sim_control.node
WIN_SIM_SOURCES := $(sim_library_sources) $(sim_control_sources) sim/src/plug_wake_windows.cpp
wsim_DIR := $(WIN_OUT)/sim
wsim_CXX := $(WIN_CXX)
wsim_FLAGS := -O2 -Wno-cast-function-type -D_WIN32_WINNT=0x0A00 \
  -I$(WIN_OUT)/node-api-headers/include -I$(NODE_INCLUDE) -Inode_modules/node-addon-api \
  -DNAPI_VERSION=8 -DNODE_ADDON_API_DISABLE_CPP_EXCEPTIONS -DNODE_GYP_MODULE_NAME=sim_control -DBUILDING_NODE_EXTENSION \
  -Isource -Isim/src -I$(WIN_OUT)/include -I$(WIN_TOMCRYPT)/src/headers -I$(WIN_OUT)/src/lua5.4/src
$(eval $(call plain_build,wsim))
WIN_SIM_OBJECTS := $(call objects,wsim,$(WIN_SIM_SOURCES))
$(WIN_SIM_OBJECTS): | $(WIN_SRC) $(WIN_OUT)/lib/libnode_api.a
# hidapi's header marks the stand-in's entries for export (what a hidapi DLL
# wants); their directives are dropped, as from hidapi's own object above,
# so that the file exports the module's entries only.
WIN_SIM_SHIM := $(call objects,wsim,sim/src/hidapi_shim.cpp)
$(WIN_OUT)/sim/obj/.shim-unexported: $(WIN_SIM_SHIM)
	@$(WIN_HOST)-objcopy --remove-section=.drectve $<
	@touch $@

$(WIN_OUT)/lib/libsim_uv.a: $(WIN_SIM_OBJECTS)
	@mkdir -p $(@D)
	@{ echo 'NAME node.exe'; echo EXPORTS; \
	  $(WIN_HOST)-nm -u $(WIN_SIM_OBJECTS) | awk '$$1 == "U" && $$2 ~ /^uv_/ { print $$2 }' | sort -u; } >$(WIN_OUT)/lib/sim_uv.def
	@$(WIN_HOST)-dlltool -d $(WIN_OUT)/lib/sim_uv.def -y $@ -D node.exe

$(WIN_SIM): $(WIN_SIM_OBJECTS) $(WIN_OUT)/lib/libtomcrypt.a $(WIN_OUT)/lib/liblua.a $(WIN_OUT)/lib/libnode_api.a \
  $(WIN_OUT)/lib/libsim_uv.a $(WIN_OUT)/sim/obj/.shim-unexported mk/windows.mk
	@echo "  LINK(win) $@"
	@$(WIN_CXX) -shared -s -o $@ $(WIN_SIM_OBJECTS) $(WIN_OUT)/lib/libtomcrypt.a $(WIN_OUT)/lib/liblua.a \
	  $(WIN_OUT)/lib/libnode_api.a $(WIN_OUT)/lib/libsim_uv.a -static -lbcrypt -lws2_32
	@node tools/windows-pe.js "$@"
$(WIN_SIM_PREBUILT): $(WIN_SIM)
	@mkdir -p "$(@D)"
	@cp "$<" "$@"
	@echo "prebuilds: $@ ($$(wc -c <"$@") bytes)"

# ---- The native suite for Windows, run under Wine (make test-windows) ----
# The device code, the box model (the virtual box's library: its hidapi
# stand-in in place of hidapi's Windows back end) and the native tests in
# one executable, with GoogleTest from its sources (/usr/src/googletest),
# Lua and LibTomCrypt from Debian's source packages. Left out, by name:
# WIN_NATIVE_LEFT_OUT says why.
GTEST_SRC := /usr/src/googletest/googletest
# allocation_failures_test: interposes malloc through the dynamic linker's
#   next-symbol look-up and names failure sites by glibc's backtrace(),
#   neither of which Windows has; wipe_test watches frees through its
#   operator delete, so it goes with it.
WIN_NATIVE_LEFT_OUT := test/native/allocation_failures_test.cpp test/native/wipe_test.cpp
WIN_NATIVE_SOURCES := $(filter-out $(WIN_NATIVE_LEFT_OUT), \
  $(kestrin_device_sources) $(sim_library_sources) $(native_test_sources)) sim/src/plug_wake_windows.cpp \
  test/windows/attach_boxes.cpp
WIN_NATIVE := $(WIN_OUT)/native/kestrin_native_tests.exe
wint_DIR := $(WIN_OUT)/native
wint_CXX := $(WIN_CXX)
wint_FLAGS := -O1 -Wno-cast-function-type -D_WIN32_WINNT=0x0A00 -Isource -Isim/src -Isim/test -Itest/native \
  -I$(WIN_OUT)/include -I$(WIN_TOMCRYPT)/src/headers -I$(WIN_OUT)/src/lua5.4/src -I$(GTEST_SRC)/include
$(eval $(call plain_build,wint))
WIN_NATIVE_OBJECTS := $(call objects,wint,$(WIN_NATIVE_SOURCES))
$(WIN_NATIVE_OBJECTS): | $(WIN_SRC)
$(WIN_OUT)/lib/liblua.a: $(WIN_SRC)
	@mk/windows.sh lua

$(WIN_OUT)/native/gtest/%.o: $(GTEST_SRC)/src/%.cc | .stamp-windows-packages
	@mkdir -p $(@D)
	@echo "  CXX(wint) googletest $*"
	@$(WIN_CXX) -O1 -I$(GTEST_SRC)/include -I$(GTEST_SRC) -c $< -o $@

$(WIN_NATIVE): $(WIN_NATIVE_OBJECTS) $(WIN_OUT)/native/gtest/gtest-all.o $(WIN_OUT)/native/gtest/gtest_main.o \
  $(WIN_OUT)/lib/libtomcrypt.a $(WIN_OUT)/lib/liblua.a
	@echo "  LINK(wint) $@"
	@$(WIN_CXX) -o $@ $^ -static -lbcrypt -lws2_32

# Wine's 64-bit loader (Debian installs it off PATH, in /usr/lib/wine).
.stamp-wine-packages: mk/windows.mk
	$(call need_packages,wine64)

# The JavaScript suite's part that matters most on Windows, against the
# cross-built files (PREBUILDS_ONLY): the virtual box and its control, the
# promise layer, the command on virtual boxes, connection and watching. The
# whole suite does not fit make test's time under Wine (node.exe starts a
# child in about a second there). Left out by name (test names, `|` between):
# - control addon options: it loads the Linux control addon by its path;
# - kestrin/sim before or after the addon: reads /proc/self/maps;
# - a watcher that cannot start: runs out of descriptors on /dev/null;
# - the kept boxes (and their socket folder, Ctrl-C, a killed keeper): a Unix
#   socket under the user's id and POSIX signals;
# - rejections ... permissions: Linux's wording for a box not to be opened
#   (test/windows/messages.test.js holds Windows' wording).
WIN_JS_TESTS := sim/test/control.test.js sim/test/host_side.test.js test/promises.test.js \
  test/cli_sim.test.js test/connection.test.js test/watch.test.js
WIN_JS_LEFT_OUT := an option whose reading throws in the control addon|\
kestrin/sim before or after the addon|a watcher that cannot start tells|virtual boxes kept between commands|\
two shells on one box|Ctrl-C on a command the kept boxes run|a folder for the socket that others may enter|\
a kept process that was killed|a socket folder others may enter|rejections say what happened: permissions
export WIN_JS_TESTS WIN_JS_LEFT_OUT

.PHONY: test-windows
test-windows: $(WIN_PREBUILT) $(WIN_SIM_PREBUILT) $(WIN_NATIVE) $(WIN_SIM) | .stamp-wine-packages
	@mk/windows.sh test
