// A loop of raw hidapi exchanges with one virtual box, without the addon in
// between: what the box model and the drop-in cost per exchange, so that a
// benchmark can tell the addon's share from the box's.
#include <hidapi/hidapi.h>
#include <napi.h>

#include <chrono>
#include <string>

#include "kestrin/protocol.h"

namespace {
using namespace kestrin_protocol;

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

hid_device* openBySerial(const std::string& serial) {
  hid_device_info* list = hid_enumerate(0, 0);
  hid_device* handle = nullptr;
  for (hid_device_info* it = list; it != nullptr && handle == nullptr; it = it->next) {
    if (narrow(it->serial_number) == serial) handle = hid_open_path(it->path);
  }
  hid_free_enumeration(list);
  return handle;
}

// rawExchanges(serial, count, command = 27, drainFirst = false)
//   -> { exchanges, ok, elapsedNs } or null when the box cannot be opened.
// drainFirst adds a zero-time-out read before every write, as a host does
// that empties the input queue of late answers before each request.
Napi::Value RawExchanges(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsNumber()) return env.Null();
  const std::string text = info[0].As<Napi::String>().Utf8Value();
  const std::string serial = text.substr(0, text.find('\0'));  // as hidapi's C strings read
  const uint32_t count = info[1].As<Napi::Number>().Uint32Value();
  const int command =
      info.Length() > 2 && info[2].IsNumber() ? info[2].As<Napi::Number>().Int32Value() : 27;
  const bool drainFirst = info.Length() > 3 && info[3].ToBoolean().Value();

  hid_device* handle = openBySerial(serial);
  if (handle == nullptr) return env.Null();

  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  unsigned char stale[kReportSize];
  newRequest(out, static_cast<Command>(command));
  uint32_t done = 0, ok = 0;
  unsigned char sequence = 0;
  const auto start = std::chrono::steady_clock::now();
  for (; done < count; ++done) {
    if (drainFirst && hid_read_timeout(handle, stale, sizeof stale, 0) < 0) break;
    out[kSequenceAt] = sequence++;
    if (hid_write(handle, out, sizeof out) != kReportSize) break;
    if (hid_read_timeout(handle, in, sizeof in, 2000) != kReportSize) break;
    if (in[kStatusAt] == kStatusOk) ++ok;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  hid_close(handle);

  Napi::Object result = Napi::Object::New(env);
  result.Set("exchanges", done);
  result.Set("ok", ok);
  result.Set(
      "elapsedNs",
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  return result;
}

}  // namespace

void InitBenchHooks(Napi::Env env, Napi::Object exports) {
  exports.Set("rawExchanges", Napi::Function::New<RawExchanges>(env, "rawExchanges"));
}
