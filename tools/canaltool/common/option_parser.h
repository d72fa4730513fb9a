// A small getopt-style parser: "-n 5", "-n5", "--count 5", "--count=5", flags without a
// value, "--" to end the options; everything else is positional. Mistakes throw
// UsageError, which the tool reports with exit code 2.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace canaltool {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionDefinition {
  char shortName;       // 0 when the option has only a long name
  const char *longName; // without the leading "--"; null when it has only a short name
  bool takesValue;
};

class OptionParser {
public:
  OptionParser(std::vector<std::string> args, std::vector<OptionDefinition> definitions);

  // The next option, reported by its short name (a long-only option by longOnlyId of its
  // definition index), with its value; false when the arguments are exhausted.
  bool next(int &option, std::string &value);
  const std::vector<std::string> &positionals() const { return positionals_; }

  // Identifier reported for a definition without a short name.
  static constexpr int longOnlyId(size_t definitionIndex) {
    return 256 + static_cast<int>(definitionIndex);
  }

private:
  int idOf(size_t definitionIndex) const;

  std::vector<std::string> args_;
  std::vector<OptionDefinition> definitions_;
  std::vector<std::string> positionals_;
  size_t index_ = 0;
  std::string pendingShorts_; // the rest of a cluster such as "-eR"
  bool optionsEnded_ = false;
};

// Number readers for option values; what names the value in the error message.
uint32_t parseUnsigned(const std::string &text, uint32_t max, const char *what);
// Decimal, or hexadecimal with a 0x prefix.
uint32_t parseUnsignedAnyBase(const std::string &text, const char *what);

} // namespace canaltool
