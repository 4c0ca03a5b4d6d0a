// LibTomCrypt's handler for a failed argument check, the addon's own: the
// library's (crypt_argchk.o) reaches stderr in a way that cannot be linked
// into a shared object, and kestrin.node takes LibTomCrypt from its static
// archive (tools/crypto-link.js); with this definition that member is never
// taken. A failed check is a fault of the caller's code (a null argument),
// so it ends the process as the library's own handler does.
#include <tomcrypt.h>

#include <cstdio>
#include <cstdlib>

void crypt_argchk(const char* v, const char* s, int d) {
  // Nothing to do if even this write fails: the process ends either way.
  static_cast<void>(
      std::fprintf(stderr, "LTC_ARGCHK '%s' failure on line %d of file %s\n", v, d, s));
  std::abort();
}
