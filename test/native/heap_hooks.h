// The test binary replaces the global operator new and delete once
// (allocation_failures_test.cpp); other tests watch the heap through here.
#ifndef KESTRIN_TEST_HEAP_HOOKS_H
#define KESTRIN_TEST_HEAP_HOOKS_H

#include <cstddef>

namespace heap_hooks {

// Called with every block the binary's delete lets go of, just before it is
// freed (size 0 when the caller did not say). nullptr: none.
using FreeObserver = void (*)(void* block, std::size_t size);
void observeFrees(FreeObserver observer);

}  // namespace heap_hooks

#endif  // KESTRIN_TEST_HEAP_HOOKS_H
