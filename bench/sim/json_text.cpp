/*
 * Builds JSON by appending to one string. Each add writes the name through key, which puts the
 * comma before every member but the first, and returns the object for chaining. The braces are
 * added only by text(), so members can still follow after it was called.
 */
#include "json_text.h"

#include <cmath>
#include <cstdio>

namespace canalusb::bench {

void JsonObject::key(const std::string &name) {
  if (!body_.empty()) {
    body_ += ", ";
  }
  body_ += "\"" + name + "\": ";
}

JsonObject &JsonObject::add(const std::string &name, double value) {
  key(name);
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    body_ += "null";
    return *this;
  }
  char number[32];
  std::snprintf(number, sizeof number, "%.6g", value);
  body_ += number;
  return *this;
}

JsonObject &JsonObject::add(const std::string &name, uint64_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonObject &JsonObject::add(const std::string &name, const std::string &text) {
  key(name);
  body_ += "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      body_ += '\\';
    }
    body_ += c;
  }
  body_ += "\"";
  return *this;
}

JsonObject &JsonObject::addJson(const std::string &name, const std::string &json) {
  key(name);
  body_ += json;
  return *this;
}

std::string jsonArray(const std::vector<std::string> &jsonItems) {
  std::string text = "[";
  for (size_t i = 0; i < jsonItems.size(); ++i) {
    text += (i == 0 ? "" : ", ") + jsonItems[i];
  }
  return text + "]";
}

bool writeText(const std::string &path, const std::string &text) {
  if (path.empty()) {
    std::printf("%s\n", text.c_str());
    return true;
  }
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fputs(text.c_str(), file) >= 0 && std::fputc('\n', file) != EOF;
  // fclose comes first so that the file is closed even after a failed write, and because buffered
  // text may fail to reach the disk only then.
  return std::fclose(file) == 0 && written;
}

} // namespace canalusb::bench
