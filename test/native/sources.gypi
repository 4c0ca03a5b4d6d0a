# Sources of the native test binary (GoogleTest, against sim::Box).
{
  'variables': {
    'native_test_sources': [
      'test/native/transport_test.cpp',
      'test/native/connection_test.cpp',
      'test/native/status_test.cpp',
      'test/native/key_test.cpp',
      'test/native/lua_test.cpp',
      'test/native/output_test.cpp',
      'test/native/termination_test.cpp',
      'test/native/envelope_test.cpp',
      'test/native/flash_test.cpp',
      'test/native/update_test.cpp',
      'test/native/sim_test.cpp',
      'test/native/sim_script_test.cpp',
      'test/native/sim_flash_test.cpp',
    ],
  },
}
