# Sources of the native test binary (GoogleTest, against sim::Box).
{
  'variables': {
    'native_test_sources': [
      'test/native/placeholder_test.cpp',
      'test/native/sim_test.cpp',
    ],
  },
}
