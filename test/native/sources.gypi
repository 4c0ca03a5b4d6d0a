# Sources of the native test binary (GoogleTest, against sim::Box).
{
  'variables': {
    'native_test_sources': [
      'test/native/placeholder_test.cpp',
      'test/native/envelope_test.cpp',
      'test/native/flash_test.cpp',
      'test/native/update_test.cpp',
    ],
  },
}
