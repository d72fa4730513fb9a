/*
 * Turns the text of one element into a Command or an error message. parseCommand splits the text
 * into words, looks the first one up in the keyword table and lets readArguments pull the rest
 * through a WordReader, in the order the command's syntax gives. The reader keeps the first
 * problem it meets and later steps cannot replace it, so one test at the end is enough. A failed
 * parse can leave the Command partly filled, so it counts only when ok is set.
 */
#include "server/socketcand_command.h"

#include <array>
#include <optional>
#include <vector>

namespace canaltool {
namespace {

constexpr uint32_t MAX_STANDARD_ID = 0x7FF;
constexpr uint32_t MAX_EXTENDED_ID = 0x1FFFFFFF;
constexpr size_t EXTENDED_ID_DIGITS = 8;
constexpr size_t MAX_BUS_NAME = 32;
constexpr uint64_t MICROS_PER_SECOND = 1000000;
// Ten years: far beyond any useful period, small enough never to overflow a clock.
constexpr uint64_t MAX_INTERVAL_SECONDS = 10ull * 365 * 24 * 3600;

// The words are views into text, which has to outlive them. Trailing blanks leave start at the end
// of the text, and the length test keeps that from becoming an empty word.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) {
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
      ++i;
    }
    if (i > start) {
      words.push_back(text.substr(start, i - start));
    }
  }
  return words;
}

// Each digit moves the value up one place: "1F" in base 16 gives 1 * 16 + 15 = 31. The digit limit
// also prevents overflow, as the callers ask for at most 8 hexadecimal or 12 decimal digits. An
// empty word, a sign or a "0x" prefix gives no number.
std::optional<uint64_t> readNumber(std::string_view word, unsigned base, size_t maxDigits) {
  if (word.empty() || word.size() > maxDigits) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : word) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

// Reads the words of one command in order, keeping the first problem found.
class WordReader {
public:
  explicit WordReader(std::vector<std::string_view> words) : words_(std::move(words)) {}

  bool failed() const { return !error_.empty(); }
  const std::string &error() const { return error_; }
  size_t remaining() const { return words_.size() - next_; }

  void fail(const std::string &why) {
    if (error_.empty()) {
      error_ = why;
    }
  }

  // A missing word is recorded as a failure and returned as an empty view, which readNumber turns
  // into no value.
  std::string_view word(const char *what) {
    if (next_ >= words_.size()) {
      fail(std::string("missing ") + what);
      return {};
    }
    return words_[next_++];
  }

  void id(canalMsg &frame) {
    const std::string_view text = word("identifier");
    const std::optional<uint64_t> value = readNumber(text, 16, EXTENDED_ID_DIGITS);
    if (failed()) {
      return;
    }
    if (!value || *value > MAX_EXTENDED_ID) {
      fail("identifier must be hexadecimal, at most 1FFFFFFF");
      return;
    }
    frame.id = static_cast<uint32_t>(*value);
    // The number of digits counts as well as the value: 123 is standard, 00000123 is extended by
    // its eight digits, and 800 by being above 7FF.
    if (text.size() == EXTENDED_ID_DIGITS || *value > MAX_STANDARD_ID) {
      frame.flags |= CANAL_IDFLAG_EXTENDED;
    }
  }

  void length(canalMsg &frame) {
    const std::optional<uint64_t> value = readNumber(word("length"), 16, 1);
    if (!failed() && (!value || *value > 8)) {
      fail("length must be 0 to 8");
      return;
    }
    frame.sizeData = static_cast<uint8_t>(value.value_or(0));
  }

  void bytes(canalMsg &frame) {
    if (failed()) {
      return;
    }
    // Needs sizeData from length() first. In "send 123 2 11 22" two words remain, as the length
    // says; "send 123 2 11" is refused before any data byte is stored.
    if (remaining() != frame.sizeData) {
      fail("the length says " + std::to_string(frame.sizeData) + " data bytes, " +
           std::to_string(remaining()) + " follow");
      return;
    }
    for (uint8_t i = 0; i < frame.sizeData; ++i) {
      const std::optional<uint64_t> value = readNumber(word("data byte"), 16, 2);
      if (!value) {
        fail("data bytes must be one or two hexadecimal digits");
        return;
      }
      frame.data[i] = static_cast<uint8_t>(*value);
    }
  }

  // The microseconds are a count and not a decimal fraction: "1 500000" gives 1500000, while "1 5"
  // gives 1000005. Six digits keep them below one second.
  uint64_t interval() {
    const std::optional<uint64_t> seconds = readNumber(word("seconds"), 10, 12);
    const std::optional<uint64_t> micros = readNumber(word("microseconds"), 10, 6);
    if (failed()) {
      return 0;
    }
    if (!seconds || !micros || *seconds > MAX_INTERVAL_SECONDS) {
      fail("an interval is decimal seconds (at most ten years) and microseconds (0 to 999999)");
      return 0;
    }
    return *seconds * MICROS_PER_SECOND + *micros;
  }

  void end() {
    if (!failed() && remaining() != 0) {
      fail("unexpected words after the command");
    }
  }

private:
  std::vector<std::string_view> words_;
  size_t next_ = 0;
  std::string error_;
};

struct Keyword {
  const char *word;
  CommandKind kind;
};

// The size has to match the list: a surplus entry would hold a null word, which parseCommand
// cannot compare with.
constexpr std::array<Keyword, 14> KEYWORDS = {{
    {"open", CommandKind::Open},
    {"rawmode", CommandKind::RawMode},
    {"bcmmode", CommandKind::BcmMode},
    {"controlmode", CommandKind::ControlMode},
    {"echo", CommandKind::Echo},
    {"send", CommandKind::Send},
    {"sendrtr", CommandKind::SendRtr},
    {"add", CommandKind::Add},
    {"update", CommandKind::Update},
    {"delete", CommandKind::Delete},
    {"filter", CommandKind::Filter},
    {"subscribe", CommandKind::Subscribe},
    {"unsubscribe", CommandKind::Unsubscribe},
    {"statistics", CommandKind::Statistics},
}};

void readArguments(WordReader &in, Command &command) {
  canalMsg &frame = command.frame;
  switch (command.kind) {
  case CommandKind::Open: {
    const std::string_view name = in.word("bus name");
    if (!in.failed() && !isValidBusName(name)) {
      in.fail("a bus name is 1 to 32 letters, digits, '_', '-' or '.'");
    }
    command.busName = std::string(name);
    break;
  }
  case CommandKind::RawMode:
  case CommandKind::BcmMode:
  case CommandKind::ControlMode:
  case CommandKind::Echo:
    break;
  case CommandKind::Send:
  case CommandKind::Update:
    in.id(frame);
    in.length(frame);
    in.bytes(frame);
    break;
  case CommandKind::SendRtr:
    in.id(frame);
    in.length(frame);
    // No data words are read for a remote frame, so end() refuses any that follow the length.
    frame.flags |= CANAL_IDFLAG_RTR;
    break;
  case CommandKind::Add:
  case CommandKind::Filter:
    command.intervalMicros = in.interval();
    in.id(frame);
    in.length(frame);
    in.bytes(frame);
    // Zero is refused for add alone; a filter or subscription with interval 0 passes its frames on
    // without a rate limit.
    if (command.kind == CommandKind::Add && !in.failed() && command.intervalMicros == 0) {
      in.fail("a cyclic transmission needs an interval above 0");
    }
    break;
  case CommandKind::Subscribe:
    command.intervalMicros = in.interval();
    in.id(frame);
    break;
  case CommandKind::Delete:
  case CommandKind::Unsubscribe:
    in.id(frame);
    break;
  case CommandKind::Statistics: {
    const std::optional<uint64_t> ms = readNumber(in.word("period"), 10, 9);
    if (!in.failed() && !ms) {
      in.fail("the period is decimal milliseconds, at most 999999999");
    }
    // A period of 1000 becomes 1000000 microseconds. Nine digits keep the product well inside 64
    // bits, and 0 stays 0, which stops the reports.
    command.intervalMicros = ms.value_or(0) * 1000;
    break;
  }
  }
  in.end();
}

} // namespace

bool isValidBusName(std::string_view name) {
  if (name.empty() || name.size() > MAX_BUS_NAME) {
    return false;
  }
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

CommandParse parseCommand(std::string_view element) {
  CommandParse result;
  std::vector<std::string_view> words = splitWords(element);
  if (words.empty()) {
    result.error = "empty command";
    return result;
  }
  // This view points into element and not into the vector, so it stays valid when the first word
  // is erased.
  const std::string_view keyword = words.front();
  words.erase(words.begin());
  const Keyword *found = nullptr;
  for (const Keyword &entry : KEYWORDS) {
    if (keyword == entry.word) {
      found = &entry;
    }
  }
  if (found == nullptr) {
    result.error = "unknown command";
    return result;
  }
  result.command.kind = found->kind;
  WordReader in(std::move(words));
  readArguments(in, result.command);
  if (in.failed()) {
    result.error = std::string(found->word) + ": " + in.error();
    return result;
  }
  result.ok = true;
  return result;
}

} // namespace canaltool
