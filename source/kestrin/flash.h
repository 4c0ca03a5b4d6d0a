// Block transfer into the box's flash areas; kestrin.h documents each.
#ifndef KESTRIN_DEVICE_FLASH_H
#define KESTRIN_DEVICE_FLASH_H

#include <cstdint>

#include "kestrin/progress.h"
#include "kestrin/result.h"
#include "kestrin/transport.h"

namespace kestrin_device {
namespace flash {

Result writePiece(Transport& transport, unsigned int index, const unsigned char* data, int length);
Result writeBlock(Transport& transport, const unsigned char* block, int length);
Result commitBlock(Transport& transport, int block, int target);
// Reports each committed block.
Result writeImage(Transport& transport, const Progress& progress, const unsigned char* image,
                  unsigned int length, int target);
bool imageFits(uint64_t length);

}  // namespace flash
}  // namespace kestrin_device

#endif  // KESTRIN_DEVICE_FLASH_H
