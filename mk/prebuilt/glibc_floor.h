// Force-included into every C++ file of the prebuilt kestrin.node (binding.gyp,
// kestrin_portable=1), which is built in a Debian 11 userland (glibc 2.31) and
// must load where Node itself does (glibc 2.28). libstdc++'s headers there use
// pthread_cond_clockwait and the clocklock calls, which came in glibc 2.30, for
// waits on the steady clock; without them the waits go through
// pthread_cond_timedwait on the system clock and check the steady clock again
// on waking, as on glibc before 2.30. test/package/prebuilt.test.js reads the
// symbol versions the file needs.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
