// Uploading a procedure to the box, which runs it after the last chunk;
// kestrin::runLua and kestrin::processProcedure document them.
#ifndef KESTRIN_DEVICE_UPLOAD_H
#define KESTRIN_DEVICE_UPLOAD_H

#include <cstdint>
#include <string>

#include "kestrin/box_state.h"
#include "kestrin/output.h"
#include "kestrin/result.h"
#include "kestrin/transport.h"

namespace kestrin_device {
namespace upload {

Result sendScript(Transport& transport, const unsigned char* script, uint32_t length);
Result procedure(Transport& transport, BoxState& state, ScriptOutput& output,
                 const std::string& envelope, bool live);

}  // namespace upload
}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_UPLOAD_H
