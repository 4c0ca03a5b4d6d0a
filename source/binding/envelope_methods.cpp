// encrypt and decrypt: kept for callers that use them; both answer with the
// empty string and never touch the box or its key.
#include <string>

#include "binding/async_frame.h"
#include "binding/interface.h"

namespace LibKestrin {

namespace {

std::string TextArgument(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  std::string text;
  // A text whose copy cannot be had is handed on as the empty one: the
  // answer is the empty string either way.
  if (info.Length() == 1 && info[0]->IsString()) {
    RunGuarded([&] { text = TextOf(info[0].As<v8::String>()); },
               [&] { text.clear(); });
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
