/*
 * Walks the argument list one option per next() call and gathers everything else as positionals.
 * index_ marks the next unread argument, and pendingShorts_ holds the unread rest of a short
 * cluster, which is served first. The positionals are complete only once next() has returned
 * false. The number readers report bad values with the same UsageError.
 */
#include "common/option_parser.h"

#include <cerrno>
#include <cstdlib>

namespace canaltool {

OptionParser::OptionParser(std::vector<std::string> args, std::vector<OptionDefinition> definitions)
    : args_(std::move(args)), definitions_(std::move(definitions)) {}

// A short name such as 'n' is reported as its character code; a long-only option at index 2
// becomes 258, above the character codes.
int OptionParser::idOf(size_t definitionIndex) const {
  return definitions_[definitionIndex].shortName != 0 ? definitions_[definitionIndex].shortName
                                                      : longOnlyId(definitionIndex);
}

bool OptionParser::next(int &option, std::string &value) {
  value.clear();
  if (!pendingShorts_.empty()) {
    const char name = pendingShorts_[0];
    pendingShorts_.erase(0, 1);
    for (size_t i = 0; i < definitions_.size(); ++i) {
      if (definitions_[i].shortName != name) {
        continue;
      }
      option = idOf(i);
      if (!definitions_[i].takesValue) {
        return true;
      }
      // For "-n5" the name is n and the remaining "5" is its value; for "-n 5" the next argument
      // is taken, even if it starts with '-'.
      if (!pendingShorts_.empty()) {
        value = pendingShorts_;
        pendingShorts_.clear();
      } else if (index_ < args_.size()) {
        value = args_[index_++];
      } else {
        throw UsageError(std::string("option -") + name + " needs a value");
      }
      return true;
    }
    throw UsageError(std::string("unknown option -") + name);
  }
  while (index_ < args_.size()) {
    const std::string &arg = args_[index_++];
    // A lone "-" is positional, as is everything after "--".
    if (optionsEnded_ || arg.size() < 2 || arg[0] != '-') {
      positionals_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded_ = true;
      continue;
    }
    if (arg[1] != '-') {
      pendingShorts_ = arg.substr(1);
      // Recurses only once, since pendingShorts_ is now non-empty and the call returns or throws
      // from its first branch.
      return next(option, value);
    }
    const size_t equals = arg.find('=');
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    for (size_t i = 0; i < definitions_.size(); ++i) {
      if (definitions_[i].longName == nullptr || name != definitions_[i].longName) {
        continue;
      }
      option = idOf(i);
      if (!definitions_[i].takesValue) {
        if (equals != std::string::npos) {
          throw UsageError("option --" + name + " takes no value");
        }
        return true;
      }
      // "--count=" yields an empty value and does not consume the next argument.
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (index_ < args_.size()) {
        value = args_[index_++];
      } else {
        throw UsageError("option --" + name + " needs a value");
      }
      return true;
    }
    throw UsageError("unknown option --" + name);
  }
  return false;
}

uint32_t parseUnsigned(const std::string &text, uint32_t max, const char *what) {
  // strtoull would accept spaces and signs and turn "-1" into a huge number, so only digits may
  // reach it.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(std::string(what) + " must be a decimal number, not '" + text + "'");
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // errno catches values too large even for unsigned long long.
  if (errno != 0 || value > max) {
    throw UsageError(std::string(what) + " must be at most " + std::to_string(max));
  }
  return static_cast<uint32_t>(value);
}

uint32_t parseUnsignedAnyBase(const std::string &text, const char *what) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    // Eight hex digits fit 32 bits exactly. A bare "0x" never gets here and is rejected by the
    // decimal reader.
    if (digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw UsageError(std::string(what) + " must be a 32-bit number, not '" + text + "'");
    }
    return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  }
  return parseUnsigned(text, UINT32_MAX, what);
}

} // namespace canaltool
