// The methods of the class's published interface that the addon never calls,
// in one place. They stay because native code built on the class (source/
// ships with the package) may call them, and they cost nothing; none asks
// anything of the box. The script methods encrypt and decrypt end in
// setAnswer and getAnswer, which leave their answer empty: callers rely on
// that empty answer.
#include "kestrin/kestrin.h"

#include <cctype>
#include <cstring>
#include <utility>

int kestrin::evaluateStatus(int status) { return status; }

void kestrin::flashLua(const unsigned char* script, uint32_t length) {
  (void)script;
  (void)length;
}

bool kestrin::setLuaAutoRunStatus(bool enable) {
  (void)enable;
  return false;
}

void kestrin::setAnswer(std::string& input, std::string& output) {
  (void)input;
  (void)output;
}

void kestrin::getAnswer(std::string& input, std::string& output) {
  (void)input;
  (void)output;
}

void kestrin::editMap(std::map<std::string, std::string>* map, std::string key, std::string value) {
  if (map == nullptr) return;
  // Replaced in place: an edit that cannot have the memory for a new entry
  // leaves the map as it was.
  map->insert_or_assign(std::move(key), std::move(value));
}

void kestrin::trim(char* text) {
  if (text == nullptr) return;
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  char* start = text;
  while (*start != '\0' && isSpace(*start)) ++start;
  size_t length = std::strlen(start);
  while (length > 0 && isSpace(start[length - 1])) --length;
  std::memmove(text, start, length);
  text[length] = '\0';
}
