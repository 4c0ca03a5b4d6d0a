# kestrin.node, and on request the virtual box with its control addon
# (-Dkestrin_sim=1: what `npx kestrin-build-sim` asks for in an application)
# or everything the project's own commands need (-Dkestrin_dev=1: the virtual
# box, its benchmark hooks and the native tests; `make` asks for it).
# A consumer's `npm install` builds only the addon, and nothing outside the
# chosen conditions is evaluated, so files that do not ship are never read.
{
  'variables': {
    'kestrin_dev%': 0,
    'kestrin_sim%': 0,
    # pkg-config's name for Lua 5.4 (lua5.4 on Debian; tools/build-sim.js
    # finds the name a distribution uses).
    'kestrin_lua%': 'lua5.4',
    # The project's own variants, each built by make into a copy of the tree
    # of its own (mk/sanitizers.mk, mk/coverage.mk, mk/fuzz.mk): a
    # sanitizer list (address,undefined or thread), gcc's coverage counters,
    # the libFuzzer harnesses (with clang), and the addon under virtual time
    # (linked to the virtual box, for the script-API fuzzer).
    'kestrin_sanitize%': '',
    'kestrin_coverage%': 0,
    'kestrin_fuzz%': 0,
    'kestrin_virtual_time%': 0,
    # The prebuilt addon (make prebuilds, in an older userland): libstdc++
    # and libgcc linked in (what the addon does not use dropped) with their
    # symbols kept inside, so that the file needs no newer libstdc++ than
    # Node's own binaries do, and mk/prebuilt/glibc_floor.h against newer
    # glibc symbols.
    'kestrin_portable%': 0,
    # The native tests with the device code's crypto and random-source calls
    # routed through their failure wrappers (test/native/crypto_failures_test.cpp):
    # the sanitizer and coverage builds ask for it, the only way to reach
    # those failures.
    'kestrin_wrapped_crypto%': 0,
  },
  'includes': [
    'source/sources.gypi',
    'sim/sources.gypi',
  ],
  'target_defaults': {
    'cflags!': ['-fno-exceptions'],
    # The C++ standard is the one the headers of the node being built for
    # require (their common.gypi: gnu++17 up to Node 22, gnu++20 from 24 on);
    # the sources are written to build under either.
    'cflags_cc!': ['-fno-exceptions'],
    # Warnings as errors in the project's own builds only: a consumer's
    # compiler (another gcc, clang) must not fail on a warning of its own,
    # least of all one from Node's or V8's headers.
    'cflags_cc': ['-Wall', '-Wextra'],
    'conditions': [
      ['kestrin_dev==1', {
        'cflags_cc': ['-Werror'],
      }],
      # -O1 in place of the release -O3: the checks find the same faults,
      # and the build, which every make test compiles, takes far less time.
      # With run-time type information, as UBSan's check of each virtual
      # call's object needs (node's own flags leave it out).
      ['kestrin_sanitize!=""', {
        'cflags!': ['-O3'],
        'cflags_cc!': ['-fno-rtti'],
        'cflags': ['-O1', '-fsanitize=<(kestrin_sanitize)', '-fno-omit-frame-pointer', '-g'],
        'ldflags': ['-fsanitize=<(kestrin_sanitize)'],
        # A fault the address or undefined check finds ends the process.
        'conditions': [['kestrin_sanitize!="thread"', {
          'cflags': ['-fno-sanitize-recover=all'],
          'ldflags': ['-fno-sanitize-recover=all'],
        }]],
      }],
      # gcc's run-time (libgcov.a) kept inside each library, so that the
      # addon built for coverage exports what the shipped one does
      # (test/linkage.test.js holds it to that) and each library writes its
      # own counts.
      ['kestrin_coverage==1', {
        'cflags': ['--coverage'],
        'ldflags': ['--coverage', '-Wl,--exclude-libs,libgcov.a'],
      }],
      # Every object with the fuzzer's coverage and ASan+UBSan; the hidapi
      # stand-in kept out of the coverage that steers the fuzzer.
      ['kestrin_fuzz==1', {
        'cflags!': ['-O3'],
        'cflags_cc!': ['-fno-rtti'],
        'cflags': ['-O1', '-g', '-fsanitize=fuzzer,address,undefined', '-fno-sanitize-recover=all',
          '-fsanitize-coverage-ignorelist=<(module_root_dir)/fuzz/coverage_ignore.txt'],
        'ldflags': ['-fsanitize=fuzzer,address,undefined'],
      }],
      ['kestrin_virtual_time==1', {
        'cflags!': ['-O3'],
        'cflags': ['-O1'],
      }],
    ],
  },
  'targets': [
    {
      'target_name': 'kestrin',
      'sources': ['<@(kestrin_device_sources)', '<@(kestrin_system_sources)', '<@(kestrin_binding_sources)'],
      # node-addon-api's folder relative to this file (its include_dir): an
      # absolute one would be split at a space in the application's path.
      'include_dirs': [
        "<!(node -p \"require('node-addon-api').include_dir\")",
        'source',
      ],
      'defines': ['<@(kestrin_binding_defines)'],
      # Only the module's entry is exported: nothing of the addon's own, and
      # nothing of LibTomCrypt (tools/crypto-link.js), can bind to a name
      # that the host or another addon in the process exports, nor take theirs.
      # libudev for the kernel's plug events (watchBoxes); it comes with
      # every system whose libusb learns of devices through udev.
      'cflags': ['-fvisibility=hidden', '<!@(pkg-config --cflags hidapi-libusb libtomcrypt libudev)'],
      'cflags_cc': ['-fvisibility-inlines-hidden'],
      'libraries': ['<!@(pkg-config --libs hidapi-libusb libudev)', '<!@(node tools/crypto-link.js)'],
      'conditions': [
        # The device code and the virtual boxes on one virtual clock from the
        # moment the addon loads (fuzz/virtual_time_addon.cpp), the addon
        # linked to the virtual box library: the script-API fuzzer's, never
        # one that ships (it needs -Dkestrin_sim=1 or -Dkestrin_dev=1).
        ['kestrin_virtual_time==1', {
          'sources': ['fuzz/virtual_time_addon.cpp'],
          'dependencies': ['kestrin_sim'],
          'include_dirs': ['sim/src'],
          'ldflags': ["-Wl,-rpath,'$$ORIGIN/sim'"],
        }],
        ['kestrin_portable==1', {
          'cflags': ['-ffunction-sections', '-fdata-sections'],
          'cflags_cc': ['-include', '<(module_root_dir)/mk/prebuilt/glibc_floor.h'],
          'ldflags': ['-static-libstdc++', '-static-libgcc', '-Wl,--exclude-libs,ALL', '-Wl,--gc-sections',
            '-Wl,--version-script=<(module_root_dir)/mk/prebuilt/exports.map'],
        }],
      ],
    },
  ],
  'conditions': [
    ['kestrin_dev==1 or kestrin_sim==1', {
      'targets': [
        {
          # The virtual boxes, with the hidapi calls, clock and plug feed that
          # the device code attaches to (sim/src/attachment.cpp).
          'target_name': 'kestrin_sim',
          'type': 'shared_library',
          'product_prefix': 'lib',
          'product_name': 'kestrin-sim',
          'product_dir': '<(PRODUCT_DIR)/sim',
          'sources': ['<@(sim_library_sources)'],
          'include_dirs': ['sim/src', 'source'],
          'cflags': ['-fvisibility=default', '<!@(pkg-config --cflags hidapi-libusb <(kestrin_lua) libtomcrypt)'],
          'libraries': ['<!@(pkg-config --libs <(kestrin_lua) libtomcrypt)', '-lpthread'],
        },
        {
          'target_name': 'sim_control',
          'sources': ['<@(sim_control_sources)'],
          'dependencies': ['kestrin_sim'],
          # node-addon-api's folder, relative to this file as it gives it: an
          # absolute one would be split at a space in the application's path.
          'include_dirs': [
            "<!(node -p \"require('node-addon-api').include_dir\")",
            'sim/src',
            'source',
          ],
          # Node-API 8, which every Node line supported has; errors reach
          # JavaScript as pending exceptions, never as C++ ones.
          'defines': ['NAPI_VERSION=8', 'NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS'],
          'cflags': ['<!@(pkg-config --cflags hidapi-libusb)'],
          'ldflags': ["-Wl,-rpath,'$$ORIGIN/sim'"],
          'conditions': [
            # The raw exchange loop the benchmarks measure the box model with.
            ['kestrin_dev==1', {
              'sources': ['sim/src/bench_hooks.cpp'],
              'defines': ['KESTRIN_SIM_BENCH_HOOKS'],
            }],
          ],
        },
      ],
    }],
    ['kestrin_dev==1', {
      'targets': [
        {
          'target_name': 'kestrin_native_tests',
          'type': 'executable',
          # Every test/native/*_test.cpp and sim/test/*_test.cpp (the virtual
          # box's own), so a new test file needs no edit here.
          'sources': ['<@(kestrin_device_sources)', '<!@(ls -1 test/native/*_test.cpp sim/test/*_test.cpp)'],
          'dependencies': ['kestrin_sim'],
          'include_dirs': ['source', 'sim/src', 'sim/test', 'test/native'],
          'cflags': ['<!@(pkg-config --cflags hidapi-libusb libtomcrypt gtest)'],
          'ldflags': ["-Wl,-rpath,'$$ORIGIN/sim'"],
          'libraries': ['<!@(pkg-config --libs libtomcrypt gtest_main gtest)', '-lpthread', '-ldl'],
          'conditions': [
            ['kestrin_wrapped_crypto==1', {
              'defines': ['KESTRIN_WRAPPED_CRYPTO'],
              'ldflags': ['-Wl,--wrap=ctr_start', '-Wl,--wrap=ctr_encrypt', '-Wl,--wrap=base64_encode',
                '-Wl,--wrap=base64_decode', '-Wl,--wrap=getrandom'],
            }],
          ],
        },
      ],
    }],
    # The libFuzzer harnesses (fuzz/NAME_fuzz.cpp, with clang): two drive
    # the device code against the hidapi stand-in under virtual time, one
    # feeds the virtual box itself.
    ['kestrin_fuzz==1', {
      'targets': [
        {
          'target_name': 'fuzz_device',
          'type': 'static_library',
          'sources': ['<@(kestrin_device_sources)', 'fuzz/hidapi_standin.cpp', 'sim/src/virtual_clock.cpp'],
          'include_dirs': ['source', 'sim/src', 'fuzz'],
          'cflags': ['<!@(pkg-config --cflags hidapi-libusb libtomcrypt)'],
          'direct_dependent_settings': {
            'include_dirs': ['source', 'sim/src', 'fuzz'],
            'cflags': ['<!@(pkg-config --cflags hidapi-libusb libtomcrypt)'],
          },
          'link_settings': {
            'libraries': ['<!@(pkg-config --libs libtomcrypt)', '-lpthread'],
          },
        },
        {
          'target_name': 'envelope_fuzz',
          'type': 'executable',
          'sources': ['fuzz/envelope_fuzz.cpp'],
          'dependencies': ['fuzz_device'],
        },
        {
          'target_name': 'replies_fuzz',
          'type': 'executable',
          'sources': ['fuzz/replies_fuzz.cpp'],
          'dependencies': ['fuzz_device'],
        },
        {
          'target_name': 'box_fuzz',
          'type': 'executable',
          'sources': ['fuzz/box_fuzz.cpp', '<@(sim_library_sources)'],
          'include_dirs': ['source', 'sim/src', 'fuzz'],
          'cflags': ['<!@(pkg-config --cflags hidapi-libusb <(kestrin_lua) libtomcrypt)'],
          'libraries': ['<!@(pkg-config --libs <(kestrin_lua) libtomcrypt)', '-lpthread'],
        },
      ],
    }],
  ],
}
