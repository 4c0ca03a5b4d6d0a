// A loopback socket pair per feed: one byte written per event, all read at
// a drain, both ends non-blocking (a full buffer already polls readable).
#include "plug_wake_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace sim {
namespace detail {

namespace {

bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

void nonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

bool openWake(Wake& wake, int& fd) {
  if (!started()) return false;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      listen(listener, 1) == 0) {
    writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (writer != INVALID_SOCKET &&
        connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      reader = accept(listener, nullptr, nullptr);
    }
  }
  closesocket(listener);
  if (reader == INVALID_SOCKET) {
    if (writer != INVALID_SOCKET) closesocket(writer);
    return false;
  }
  nonBlocking(reader);
  nonBlocking(writer);
  wake.reader = reader;
  wake.writer = writer;
  fd = static_cast<int>(reader);
  return true;
}

void signalWake(const Wake& wake) {
  const char one = 1;
  send(static_cast<SOCKET>(wake.writer), &one, 1, 0);
}

void quietWake(const Wake& wake) {
  char drain[64];
  while (recv(static_cast<SOCKET>(wake.reader), drain, sizeof drain, 0) > 0) {
  }
}

void closeWake(Wake& wake) {
  closesocket(static_cast<SOCKET>(wake.reader));
  closesocket(static_cast<SOCKET>(wake.writer));
}

}  // namespace detail
}  // namespace sim
