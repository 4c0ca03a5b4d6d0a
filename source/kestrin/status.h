// Status and mode commands, and the status cache they answer from. Each is
// one exchange or none; kestrin.h documents what each answers.
#ifndef KESTRIN_DEVICE_STATUS_H
#define KESTRIN_DEVICE_STATUS_H

#include <string>

#include "kestrin/box_state.h"
#include "kestrin/protocol.h"
#include "kestrin/result.h"
#include "kestrin/transport.h"

namespace kestrin_device {
namespace status {

Result isBusy(Transport& transport, bool& busy);
Result queryBusy(Transport& transport, bool& busy, int unansweredRetries);
int bootMode(Transport& transport);
// A command whose whole answer is one byte: the byte, or `noAnswer`.
int query(Transport& transport, kestrin_protocol::Command command, int noAnswer);
Result setBootMode(Transport& transport, bool bootLoader);
void reboot(Transport& transport, BoxState& state);
void bootFirmware(Transport& transport, BoxState& state);
bool inBootLoader(Transport& transport, const BoxState& state);
int bootLoaderVersion(Transport& transport, const BoxState& state);
int firmwareVersion(Transport& transport, const BoxState& state);
std::string infos(const BoxState& state);

}  // namespace status
}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_STATUS_H
