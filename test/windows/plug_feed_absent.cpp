// The box model's plug announcements where its feed (an eventfd) is not
// built: the Windows native tests. Nothing listens to plug events there.
#include "plug_feed.h"

namespace sim {
namespace detail {

void announceAttach(const BoxCore& /*box*/) {}
void announceDetach(const BoxCore& /*box*/) {}

}  // namespace detail
}  // namespace sim
