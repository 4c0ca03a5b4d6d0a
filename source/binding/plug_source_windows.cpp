// Plug events on Windows. hidapi is built into the addon there, so no
// virtual box stands behind it to offer a feed; the system's device
// notifications are not watched yet, so watchBoxes answers with the reason
// and a caller falls back to listing.
#include "binding/plug_source.h"

namespace LibKestrin {

std::unique_ptr<PlugSource> OpenSimPlugSource(std::string& /*error*/, bool& offered) {
  offered = false;
  return nullptr;
}

std::unique_ptr<PlugSource> OpenSystemPlugSource(std::string& error) {
  error = "plug events are not watched on Windows yet";
  return nullptr;
}

}  // namespace LibKestrin
