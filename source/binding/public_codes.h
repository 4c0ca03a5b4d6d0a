// Where the device class's results become the public numbers (codes.h):
// every such translation of the binding is here.
#ifndef KESTRIN_BINDING_PUBLIC_CODES_H
#define KESTRIN_BINDING_PUBLIC_CODES_H

#include "kestrin/kestrin.h"

namespace LibKestrin {

// getState's code for the status query of a connected, unlocked box: busy
// also when the query met another exchange (the box is in use); not
// connected when the box did not answer.
int StateOfBusyQuery(kestrin::Result result, bool busy, bool inBootLoader);

// The state getLuaOutputAndState's callback gets when a fetch ends with
// `result` other than ok: collided when it met another exchange (the output
// stays with the device), failed otherwise.
int FetchStateOf(kestrin::Result result);

// updateBox's code for the result of one step (its image check or its
// sequence): 0 for ok, else the step's own code.
enum class UpdateStep { bootLoader, firmware };
int UpdateResultOf(kestrin::Result result, UpdateStep step);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_PUBLIC_CODES_H
