# Sources of the native test binary (GoogleTest, against sim::Box): every
# test/native/*_test.cpp, so a new test file needs no edit here.
{
  'variables': {
    'native_test_sources': [
      '<!@(ls -1 test/native/*_test.cpp)',
    ],
  },
}
