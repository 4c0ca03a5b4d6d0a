// The numbers of codes.def as constants: kestrin_codes::<family>::<constant>.
// The binding answers with these, the device class returns them; protocol
// bytes stay in kestrin_protocol.
#ifndef KESTRIN_DEVICE_CODES_H
#define KESTRIN_DEVICE_CODES_H

namespace kestrin_codes {

#define KESTRIN_FAMILY(family, jsName) namespace family {
// `constant` is the name being declared: it takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define KESTRIN_CODE(constant, jsName, value, meaning) constexpr int constant = (value);
#define KESTRIN_FAMILY_END(family) }
#include "kestrin/codes.def"
#undef KESTRIN_FAMILY
#undef KESTRIN_CODE
#undef KESTRIN_FAMILY_END

}  // namespace kestrin_codes

#endif  // KESTRIN_DEVICE_CODES_H
