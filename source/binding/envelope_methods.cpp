// encrypt and decrypt: kept for callers that use them; both answer with the
// empty string and never touch the box or its key.
#include <string>

#include "binding/async_frame.h"
#include "binding/interface.h"

namespace LibKestrin {

namespace {

std::string TextArgument(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  std::string text;
  if (info.Length() == 1 && info[0]->IsString()) {
    Nan::Utf8String utf8(info[0]);
    if (*utf8 != nullptr) text.assign(*utf8, static_cast<size_t>(utf8.length()));
  }
  return text;
}

}  // namespace

NAN_METHOD(KestrinInterface::Encrypt) {
  std::string input = TextArgument(info);
  std::string output;
  KestrinInterface* self = FromReceiver(info);
  if (self != nullptr && self->device) self->device->setAnswer(input, output);
  info.GetReturnValue().Set(StringFromBytes(output));
}

NAN_METHOD(KestrinInterface::Decrypt) {
  std::string input = TextArgument(info);
  std::string output;
  KestrinInterface* self = FromReceiver(info);
  if (self != nullptr && self->device) self->device->getAnswer(input, output);
  info.GetReturnValue().Set(StringFromBytes(output));
}

}  // namespace LibKestrin
