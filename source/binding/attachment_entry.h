// Where another implementation of boxes (the virtual box) attaches itself to
// the addon, whichever of the two a process loads first: a registry object
// under Symbol.for('kestrin.attach') on the global object, holding the
// attachment (an external tagged as below) and each loaded addon's attach
// function. Internal: no public name reaches it.
#ifndef KESTRIN_BINDING_ATTACHMENT_ENTRY_H
#define KESTRIN_BINDING_ATTACHMENT_ENTRY_H

#include <napi.h>

namespace LibKestrin {

// The tag of an external that holds a const kestrin_io::Attachment*.
constexpr napi_type_tag kAttachmentTag = {0x6b657374'72696e2eULL, 0x61747461'63680001ULL};

// Registers this context's attach function; attaches what the registry
// already holds. False when the context's global object refused it.
bool InitAttachment(Napi::Env env);

}  // namespace LibKestrin

#endif  // KESTRIN_BINDING_ATTACHMENT_ENTRY_H
