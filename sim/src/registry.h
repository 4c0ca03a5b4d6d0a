// The boxes plugged into this process, in plug order.
#ifndef KESTRIN_SIM_REGISTRY_H
#define KESTRIN_SIM_REGISTRY_H

#include <memory>
#include <string>
#include <vector>

#include "box_core.h"

namespace sim {
namespace detail {

std::vector<std::shared_ptr<BoxCore>> pluggedBoxes();
std::shared_ptr<BoxCore> boxAtPath(const std::string& path);

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_REGISTRY_H
