/*
 * Pure mappings from a device result to the number a script receives: each function picks out the
 * results that have a code of their own and gives the rest one shared code, so no result goes
 * without a number.
 */
#include "binding/public_codes.h"

namespace LibKestrin {

namespace {
using Result = kestrin::Result;
namespace state = kestrin_codes::state;
namespace fetch_state = kestrin_codes::fetch_state;
namespace update_result = kestrin_codes::update_result;
}  // namespace

int StateOfBusyQuery(Result result, bool busy, bool inBootLoader) {
  // `busy` counts only when the query was ok; a collision means busy whatever the flag says, so it
  // is tested before the next line turns the other results into not connected.
  if (result == Result::collided || (result == Result::ok && busy)) return state::kBusy;
  if (result != Result::ok) return state::kNotConnected;
  return inBootLoader ? state::kIdleBootLoader : state::kIdleFirmware;
}

int FetchStateOf(Result result) {
  return result == Result::collided ? fetch_state::kCollided : fetch_state::kFailed;
}

int UpdateResultOf(Result result, UpdateStep step) {
  const bool bootLoader = step == UpdateStep::bootLoader;
  switch (result) {
    case Result::ok: return update_result::kOk;
    case Result::badEnvelope:
      return bootLoader ? update_result::kBootLoaderNotOpened : update_result::kFirmwareNotOpened;
    case Result::notConnected:
      return bootLoader ? update_result::kBootLoaderNotConnected
                        : update_result::kFirmwareNotConnected;
    // The size given does not match the image, or the image does not fit
    // the area: nothing was written, and that is no success.
    case Result::badLength:
      return bootLoader ? update_result::kBootLoaderBadSize : update_result::kFirmwareBadSize;
    case Result::failed:
    case Result::collided:
    case Result::noAnswer:
    case Result::refused: break;
  }
  // Reached by the four results that only break: they share the step's general failure code.
  return bootLoader ? update_result::kBootLoaderFailed : update_result::kFirmwareFailed;
}

}  // namespace LibKestrin
