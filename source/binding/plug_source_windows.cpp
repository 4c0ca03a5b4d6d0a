// Plug events on Windows. The virtual box's feed, when one is attached,
// comes from plug_source_sim.cpp as on Linux; the system's device
// notifications are not watched yet, so watchBoxes answers with the reason
// and a caller falls back to listing.
#include "binding/plug_source.h"

namespace LibKestrin {

std::unique_ptr<PlugSource> OpenSystemPlugSource(std::string& error) {
  error = "plug events are not watched on Windows yet";
  return nullptr;
}

}  // namespace LibKestrin
