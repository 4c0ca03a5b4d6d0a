// Fetching script output from the box, and the two buffers it lands in.
#include "kestrin/kestrin.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
using namespace kestrin_protocol;

constexpr int kMaxFetchExchanges = 50;
}  // namespace

int kestrin::fetchStdOut(bool* transportBusy, bool discard) {
  // Another fetch under way counts as a collision, refused at once like one
  // of the transport's.
  std::unique_lock<std::mutex> fetching(fetchLock, std::try_to_lock);
  if (!fetching.owns_lock()) {
    if (transportBusy == nullptr) return -1;
    *transportBusy = true;
    return -2;
  }
  unsigned char out[kReportSize];
  unsigned char in[kReportSize];
  newRequest(out, kFetchStdOut);

  std::string collected;
  int result = 0;
  for (int i = 0; i < kMaxFetchExchanges; ++i) {
    const bool ok = lowLevelCommunication(out, in, transportBusy);
    if (transportBusy != nullptr && *transportBusy) {
      result = -2;
      break;
    }
    if (!ok) {
      result = -1;
      break;
    }
    const int count = std::min<int>(in[3], kPayloadSize);
    collected.append(reinterpret_cast<const char*>(in + kPayloadOffset), count);
    result = in[4];
    if (in[4] == 0) break;
  }

  // What was read is kept even when a later exchange failed: the box has
  // handed it over and will not send it again.
  if (!discard && !collected.empty()) {
    std::lock_guard<std::mutex> guard(outputLock);
    (liveScript ? liveOutput : output) += collected;
  }
  return result;
}

std::string kestrin::returnBuffer() {
  std::lock_guard<std::mutex> guard(outputLock);
  std::string envelope;
  // Emptied only once sealed, so a failed seal keeps the output for later.
  if (!aesEncryptToString(output, envelope)) return std::string();
  output.clear();
  return envelope;
}

std::string kestrin::returnLiveBuffer() {
  std::lock_guard<std::mutex> guard(outputLock);
  std::string taken;
  taken.swap(liveOutput);
  return taken;
}

void kestrin::editMap(std::map<std::string, std::string>* map, std::string key,
                      std::string value) {
  if (map == nullptr) return;
  map->erase(key);
  map->emplace(std::move(key), std::move(value));
}

void kestrin::trim(char* text) {
  if (text == nullptr) return;
  const auto isSpace = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  char* start = text;
  while (*start != '\0' && isSpace(*start)) ++start;
  size_t length = std::strlen(start);
  while (length > 0 && isSpace(start[length - 1])) --length;
  std::memmove(text, start, length);
  text[length] = '\0';
}
