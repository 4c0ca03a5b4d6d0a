// The native tests' fixtures live in fixture.h; this name stays for the tests that use it.
#include "fixture.h"
