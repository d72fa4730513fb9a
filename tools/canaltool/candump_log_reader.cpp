/*
 * Reads candump log text line by line into RecordedFrame values. CandumpLogReader::next passes
 * over lines that do not start with '(' and gives the others to parseLogLine, which splits off the
 * stamp, interface and frame and uses parseStamp for the time. The first malformed line sets
 * error_ with its line number, and from then on next returns false; false with error_ empty means
 * the input has ended.
 */
#include "candump_log_reader.h"

#include <sstream>

#include "frame_syntax.h"

namespace canaltool {
namespace {

constexpr unsigned MAX_FRACTION_DIGITS = 9;
// Twelve digits of seconds times 1,000,000 stay below 10^18, which fits the signed 64-bit result.
constexpr unsigned MAX_SECONDS_DIGITS = 12;

bool isDigits(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "(1700000000.123456)" into microseconds; any number of fraction digits up to nine.
bool parseStamp(const std::string &word, std::int64_t &micros) {
  if (word.size() < 3 || word.front() != '(' || word.back() != ')') {
    return false;
  }
  const std::string inner = word.substr(1, word.size() - 2);
  const std::size_t dot = inner.find('.');
  const std::string seconds = inner.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : inner.substr(dot + 1);
  if (!isDigits(seconds) || seconds.size() > MAX_SECONDS_DIGITS ||
      (dot != std::string::npos && !isDigits(fraction)) || fraction.size() > MAX_FRACTION_DIGITS) {
    return false;
  }
  // Pads or cuts to exactly six digits: "5" becomes "500000", "1234567" becomes "123456" (cut, not
  // rounded), and a stamp without a dot gets "000000".
  fraction.resize(6, '0');
  micros = std::stoll(seconds) * 1'000'000 + std::stoll(fraction);
  return true;
}

} // namespace

bool parseLogLine(const std::string &line, RecordedFrame &frame, std::string &error) {
  std::istringstream words(line);
  std::string stamp;
  std::string interface;
  std::string text;
  if (!(words >> stamp >> interface >> text)) {
    error = "expected (SECONDS.MICROS) IFACE ID#DATA";
    return false;
  }
  if (!parseStamp(stamp, frame.hostMicros)) {
    error = "the timestamp '" + stamp + "' is not (SECONDS.MICROS)";
    return false;
  }
  if (!parseFrame(text, frame.message, error)) {
    error = "the frame '" + text + "': " + error;
    return false;
  }
  frame.interfaceName = interface;
  return true;
}

bool CandumpLogReader::next(RecordedFrame &frame) {
  std::string line;
  while (error_.empty() && readTextLine(in_, line)) {
    // Counted before the skip below, so that the number in an error is the line's place in the
    // file.
    ++lineNumber_;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] != '(') {
      continue;
    }
    std::string error;
    if (!parseLogLine(line, frame, error)) {
      error_ = "line " + std::to_string(lineNumber_) + ": " + error;
      return false;
    }
    return true;
  }
  return false;
}

} // namespace canaltool
