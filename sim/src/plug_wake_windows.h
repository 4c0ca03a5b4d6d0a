// The plug feed's wake-up on Windows. libuv polls only sockets there (a C
// runtime descriptor of this file would mean nothing to node.exe's), so a
// feed's readable end is one end of a loopback TCP pair, its number handed
// over as the feed's descriptor.
#ifndef KESTRIN_SIM_PLUG_WAKE_WINDOWS_H
#define KESTRIN_SIM_PLUG_WAKE_WINDOWS_H

namespace sim {
namespace detail {

struct Wake {
  unsigned long long reader = ~0ull;
  unsigned long long writer = ~0ull;
};

// False when no pair can be had; `fd` then untouched.
bool openWake(Wake& wake, int& fd);
void signalWake(const Wake& wake);
void quietWake(const Wake& wake);
void closeWake(Wake& wake);

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_PLUG_WAKE_WINDOWS_H
