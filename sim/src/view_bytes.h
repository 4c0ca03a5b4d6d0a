// The bytes of a Buffer or of any other view on memory (typed array,
// DataView): everything node takes for a buffer, as napi_is_buffer does.
#ifndef KESTRIN_SIM_VIEW_BYTES_H
#define KESTRIN_SIM_VIEW_BYTES_H

#include <napi.h>

#include <cstddef>
#include <cstdint>

namespace sim_control {

// False (and nothing set) when the value is no such view.
inline bool viewBytes(Napi::Value value, uint8_t** data, size_t* size) {
  if (!value.IsBuffer()) return false;
  void* bytes = nullptr;
  // node-addon-api's Buffer reads views as typed arrays, which a DataView is not.
  if (napi_get_buffer_info(value.Env(), value, &bytes, size) != napi_ok) return false;
  *data = static_cast<uint8_t*>(bytes);
  return true;
}

}  // namespace sim_control

#endif  // KESTRIN_SIM_VIEW_BYTES_H
