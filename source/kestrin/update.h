// Mode switching and the two update sequences; kestrin.h documents each.
#ifndef KESTRIN_DEVICE_UPDATE_H
#define KESTRIN_DEVICE_UPDATE_H

#include <string>

#include "kestrin/box_state.h"
#include "kestrin/progress.h"
#include "kestrin/result.h"
#include "kestrin/transport.h"

namespace kestrin_device {

// What an update asks of the connection, which the device class keeps
// (opening a box belongs to it): a status exchange that tells whether the
// box answers, and the reconnection after a restart.
class Connection {
 public:
  Connection() = default;
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual bool answers() = 0;
  virtual bool reconnect() = 0;
};

// One update's view of a device: made for a call, on the update's thread.
class Update {
 public:
  Update(Transport& transport, BoxState& state, const Progress& progress, Connection& connection)
      : transport(transport), state(state), progress(progress), connection(connection) {}

  bool toBootloader();
  bool toFirmware();
  bool switchMode(bool firmwareNext);
  Result firmware(const std::string& envelope, unsigned int expectedSize);
  Result bootLoader(const std::string& envelope, unsigned int expectedSize,
                    bool switchToFirmwareAfter);
  static Result checkImage(const std::string& envelope, unsigned int expectedSize, int target);

 private:
  Transport& transport;
  BoxState& state;
  const Progress& progress;
  Connection& connection;
};

}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_UPDATE_H
