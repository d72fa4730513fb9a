/*
 * Reads and writes candump logs, one text line a frame. Reading goes from readLine() through
 * parseLogLine(), which checks the stamp first and then the frame, and the first malformed frame
 * line ends it for good through error_. Writing looks up the channel's name by the index that
 * addChannel() gave out, so channels must be added before their frames are written.
 */
#include "formats/candump_log.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "common/frame_syntax.h"
#include "formats/dump_format.h"
#include "formats/output_file.h"

namespace canaltool {

// Reading.

namespace {

// Longer than any frame line; a longer one is not read into memory whole.
constexpr std::size_t MAX_LINE = 4096;
constexpr unsigned MAX_FRACTION_DIGITS = 9;
// Twelve digits of seconds times 1000000 stay below 10^18, which fits an int64_t, so parseStamp()
// cannot overflow.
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
  // Brings the fraction to exactly six digits: 5 becomes 500000, and 123456789 is cut to 123456. A
  // stamp without a dot gets 000000.
  fraction.resize(6, '0');
  micros = std::stoll(seconds) * 1'000'000 + std::stoll(fraction);
  return true;
}

} // namespace

// Words after the third are ignored. On failure frame may already hold the new time, so its
// content counts only when this returns true.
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

bool CandumpLogReader::readLine(std::string &line) {
  line.clear();
  int c = 0;
  // An overlong line is still consumed to its end, though only 4096 characters are kept; its
  // remainder would otherwise be taken for a new line and upset the line numbers.
  while ((c = std::fgetc(in_)) != EOF && c != '\n') {
    if (line.size() < MAX_LINE) {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // A last line without a newline still counts, and so does an empty line before the end.
  return c != EOF || !line.empty();
}

bool CandumpLogReader::next(RecordedFrame &frame) {
  std::string line;
  while (error_.empty() && readLine(line)) {
    ++lineNumber_;
    const std::size_t start = line.find_first_not_of(" \t");
    // Lines that do not begin with a parenthesis are passed over, but were counted above, so error
    // messages name the line's true place in the file.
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

// Writing: one line a frame, each naming its channel.

namespace {

class CandumpLog : public CaptureWriter {
public:
  bool open(const std::string &path, std::string &error) { return file_.open(path, false, error); }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    index = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    return true;
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    // at() throws for a channel that was never added.
    const std::string line =
        formatLogLine(static_cast<std::uint64_t>(hostMicros), names_.at(channel), message) + "\n";
    return std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size();
  }
  bool flush() override { return std::fflush(file_.get()) == 0; }

private:
  OutputFile file_;
  std::vector<std::string> names_;
};

} // namespace

std::unique_ptr<CaptureReader> openCandumpLogReader(FILE *in) {
  return std::make_unique<CandumpLogReader>(in);
}

std::unique_ptr<CaptureWriter> openCandumpLog(const std::string &path, std::string &error) {
  return openWriter<CandumpLog>(path, error);
}

} // namespace canaltool
