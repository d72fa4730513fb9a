// Just enough JSON for the figures' result files: flat objects, numbers, texts, and nested
// values given as ready-made JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace canalusb::bench {

class JsonObject {
public:
  JsonObject &add(const std::string &key, double value);
  JsonObject &add(const std::string &key, uint64_t value);
  JsonObject &add(const std::string &key, const std::string &text);
  JsonObject &addJson(const std::string &key, const std::string &json);
  std::string text() const { return "{" + body_ + "}"; }

private:
  void key(const std::string &name);
  std::string body_;
};

std::string jsonArray(const std::vector<std::string> &jsonItems);

// Writes the text to the file, or to standard output for an empty path; false on failure.
bool writeText(const std::string &path, const std::string &text);

} // namespace canalusb::bench
