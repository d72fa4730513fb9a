/*
 * Writes and reads CAN frames as lines of a text log. On the writing side the first frame opens
 * the trigger block and fixes the time that later frames are counted from. On the reading side
 * each line is tried as an event first, and what is not one goes to parseHeaderLine, which sets
 * the start date, number base and timestamp mode for the events after it. Lines must therefore be
 * read in file order. The functions at the end wrap both sides in the common capture reader and
 * writer interfaces.
 */
#include "formats/asc_log.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

#include "formats/frame_printer.h"
#include "formats/local_time.h"
#include "formats/output_file.h"

namespace canaltool {
namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_MILLI = 1'000;
constexpr unsigned MAX_SECONDS_DIGITS = 12;
constexpr unsigned MAX_FRACTION_DIGITS = 9;
constexpr unsigned MAX_CLASSIC_LENGTH = 8;
constexpr std::uint32_t EXTENDED_ID_MAX = 0x1FFFFFFFu;
constexpr std::uint32_t STANDARD_ID_MAX = 0x7FFu;

const char *const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Month names some German installations write.
const struct {
  const char *name;
  int month;
} GERMAN_MONTHS[] = {{"M\xC3\xA4r", 3}, {"Mai", 5}, {"Okt", 10}, {"Dez", 12}};

std::string lower(std::string text) {
  // The character is taken as unsigned because tolower is undefined for negative values other than
  // EOF, which bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool startsWith(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream stream(line);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) {
    result.push_back(word);
  }
  return result;
}

bool isDigits(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "Mon Dec 25 11:32:03.123 AM 2026", or on a 24-hour clock without AM/PM.
std::string formatDate(std::int64_t micros) {
  const LocalTime time = toLocalTime(micros);
  // Hours 0 and 12 both print as 12, told apart by AM and PM; 13 prints as 01 PM.
  const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d.%03d %s %d", WEEKDAYS[time.weekday],
                MONTHS[time.month - 1], time.day, hour12, time.minute, time.second,
                time.millisecond, time.hour < 12 ? "AM" : "PM", time.year);
  return text;
}

int parseMonth(const std::string &name) {
  for (int i = 0; i < 12; ++i) {
    if (lower(name) == lower(MONTHS[i])) {
      return i + 1;
    }
  }
  for (const auto &german : GERMAN_MONTHS) {
    // Compared byte for byte, unlike the English names: "Okt" matches and "okt" does not.
    if (name == german.name) {
      return german.month;
    }
  }
  return 0;
}

// The words after "date" or "Begin Triggerblock": weekday, month, day, time, [AM|PM,] year.
bool parseDate(const std::vector<std::string> &date, std::int64_t &micros) {
  // Five words mean a 24-hour clock, six carry AM or PM before the year. The weekday in date[0] is
  // not checked.
  if (date.size() != 5 && date.size() != 6) {
    return false;
  }
  LocalTime time;
  time.month = parseMonth(date[1]);
  const std::string &clock = date[3];
  const std::string &year = date.back();
  if (time.month == 0 || !isDigits(date[2]) || date[2].size() > 2 || !isDigits(year) ||
      year.size() != 4) {
    return false;
  }
  time.day = std::stoi(date[2]);
  time.year = std::stoi(year);
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned milli = 0;
  int consumed = 0;
  // %n stores how many characters were read but does not count as a conversion, so a full match
  // returns 3. What follows that position must be the fraction.
  if (std::sscanf(clock.c_str(), "%2u:%2u:%2u%n", &hour, &minute, &second, &consumed) != 3) {
    return false;
  }
  const std::string fraction = clock.substr(static_cast<std::size_t>(consumed));
  if (!fraction.empty()) {
    // The size includes the dot, so up to six digits pass.
    if (fraction[0] != '.' || !isDigits(fraction.substr(1)) || fraction.size() > 7) {
      return false;
    }
    // Padding and cutting to three digits gives milliseconds: "5" becomes "500", and "123456"
    // becomes "123".
    milli = static_cast<unsigned>(std::stoi((fraction.substr(1) + "000").substr(0, 3)));
  }
  if (date.size() == 6) {
    const std::string half = lower(date[4]);
    if ((half != "am" && half != "pm") || hour < 1 || hour > 12) {
      return false;
    }
    // The remainder turns 12 into 0 first, so 12 AM is hour 0, 12 PM is 12 and 1 PM is 13.
    hour = hour % 12 + (half == "pm" ? 12 : 0);
  }
  time.hour = static_cast<int>(hour);
  time.minute = static_cast<int>(minute);
  time.second = static_cast<int>(second);
  time.millisecond = static_cast<int>(milli);
  return fromLocalTime(time, micros);
}

// "12.345678" into microseconds; up to nine fraction digits.
bool parseEventTime(const std::string &word, std::int64_t &micros) {
  const std::size_t dot = word.find('.');
  if (dot == std::string::npos) {
    return false;
  }
  const std::string seconds = word.substr(0, dot);
  std::string fraction = word.substr(dot + 1);
  if (!isDigits(seconds) || seconds.size() > MAX_SECONDS_DIGITS || !isDigits(fraction) ||
      fraction.size() > MAX_FRACTION_DIGITS) {
    return false;
  }
  // Pads or cuts to whole microseconds: "12.5" becomes 12 s and "500000", so 12500000, and digits
  // past the sixth are dropped. With at most 12 digits of seconds the product below stays under
  // 10^18 and fits 64 bits.
  fraction.resize(6, '0');
  micros = std::stoll(seconds) * MICROS_PER_SECOND + std::stoll(fraction);
  return true;
}

bool parseNumber(const std::string &text, int base, std::uint32_t max, std::uint32_t &value) {
  const char *digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  // Ten digits fit an unsigned long long in either base, so stoull cannot throw. The digit test
  // also shuts out signs, spaces and a 0x prefix, which stoull would accept. value is written only
  // on success.
  if (text.empty() || text.size() > 10 || text.find_first_not_of(digits) != std::string::npos) {
    return false;
  }
  const unsigned long long parsed = std::stoull(text, nullptr, base);
  if (parsed > max) {
    return false;
  }
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both terms have the same sign, so the sign of b tells which limit
    // was passed.
    return b < 0 ? INT64_MIN : INT64_MAX;
  }
  return sum;
}

} // namespace

// The base and timestamp mode announced here must match what frame prints: hexadecimal ids,
// lengths and bytes, and times counted from the block's start.
std::string AscLogWriter::header(std::int64_t nowMicros) {
  return "date " + formatDate(nowMicros) +
         "\nbase hex  timestamps absolute\ninternal events logged\n";
}

std::string AscLogWriter::frame(std::uint32_t channel, std::int64_t hostMicros,
                                const canalMsg &message) {
  std::string text;
  if (!started_) {
    started_ = true;
    // The block's date carries only milliseconds, so the base is cut to the same precision and the
    // remainder goes into the frame times. A first frame at 1000123456 gives a base of 1000123000
    // and prints as 0.000456.
    blockStart_ = hostMicros / MICROS_PER_MILLI * MICROS_PER_MILLI;
    text = "Begin Triggerblock " + formatDate(blockStart_) + "\n   0.000000 Start of measurement\n";
  }
  // A frame of another channel may be stamped before the block's start: it goes at 0.
  const std::int64_t since = std::max<std::int64_t>(hostMicros - blockStart_, 0);
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  const bool remote = (message.flags & CANAL_IDFLAG_RTR) != 0;
  char id[16];
  // The trailing x is what marks an extended id for a reader; 0x123 prints as 123x when extended
  // and as 123 when standard.
  std::snprintf(id, sizeof id, extended ? "%Xx" : "%X",
                static_cast<unsigned>(message.id & (extended ? EXTENDED_ID_MAX : STANDARD_ID_MAX)));
  // Capping the length keeps the loop below within eight data bytes, whatever sizeData holds.
  const unsigned length = std::min<unsigned>(message.sizeData, MAX_CLASSIC_LENGTH);
  char line[160];
  int used = std::snprintf(line, sizeof line, "%4lld.%06lld %u  %-15s Rx   %c %X",
                           static_cast<long long>(since / MICROS_PER_SECOND),
                           static_cast<long long>(since % MICROS_PER_SECOND), channel + 1, id,
                           remote ? 'r' : 'd', length);
  // A remote frame states its length but carries no bytes.
  for (unsigned i = 0; !remote && i < length; ++i) {
    used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02X",
                          message.data[i]);
  }
  return text + line + "\n";
}

std::string AscLogWriter::footer() {
  return "End TriggerBlock\n";
}

bool looksLikeAscLog(const std::string &head) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // For a blank line find_first_not_of returns npos, at which substr would throw; taking the
    // line's size instead gives an empty string.
    const std::string start =
        lower(line.substr(std::min(line.find_first_not_of(" \t"), line.size())));
    if (startsWith(start, "date ") || startsWith(start, "base hex") ||
        startsWith(start, "base dec") || startsWith(start, "begin triggerblock")) {
      return true;
    }
  }
  return false;
}

void AscLogReader::parseHeaderLine(const std::string &line) {
  const std::vector<std::string> all = words(line);
  const std::string first = all.empty() ? "" : lower(all[0]);
  // A date that does not parse leaves the times relative to the one before, or to 0.
  if (first == "date") {
    parseDate(std::vector<std::string>(all.begin() + 1, all.end()), start_);
  } else if (first == "begin" && all.size() > 1 && lower(all[1]) == "triggerblock") {
    parseDate(std::vector<std::string>(all.begin() + 2, all.end()), start_);
    // Relative times add up within a block, so a new block starts the sum again.
    previous_ = 0;
  } else if (first == "base" && all.size() > 1) {
    // Anything but "dec" is read as hexadecimal. The base then applies to ids, lengths and data
    // bytes, but not to times or channel numbers.
    base_ = lower(all[1]) == "dec" ? 10 : 16;
    relative_ = all.size() > 3 && lower(all[2]) == "timestamps" && lower(all[3]) == "relative";
  }
}

// Sorts one line into a frame, a recognised event that is skipped, a bad frame with its reason in
// error, or something else. The words are time, channel, id, direction, type, DLC and data, so
// "0.5 1 123x Rx d 2 11 22" is an extended data frame of two bytes on channel 1 at 500000
// microseconds. The frame's contents count only when the result is Line::Frame, since other
// results may leave it partly filled.
AscLogReader::Line AscLogReader::parseEvent(const std::string &line, RecordedFrame &frame,
                                            std::string &error) {
  const std::vector<std::string> w = words(line);
  std::int64_t at = 0;
  if (w.size() < 2 || !parseEventTime(w[0], at)) {
    return Line::Other;
  }
  // Tested before the channel, because here the second word is not a number and the line would
  // otherwise pass as Other without being counted.
  if (lower(w[1]) == "canfd") {
    return Line::Skipped;
  }
  std::uint32_t channel = 0;
  // At most five digits keep stoul in range.
  if (!isDigits(w[1]) || w[1].size() > 5 || w.size() < 3) {
    return Line::Other; // statistics, markers, other buses
  }
  channel = static_cast<std::uint32_t>(std::stoul(w[1]));
  if (lower(w[2]) == "errorframe") {
    return Line::Skipped;
  }
  if (w.size() < 5 || (w[3] != "Rx" && w[3] != "Tx")) {
    return Line::Other;
  }
  std::string id = w[2];
  const bool extended = id.back() == 'x' || id.back() == 'X';
  if (extended) {
    id.pop_back();
  }
  canalMsg &message = frame.message;
  message = canalMsg{};
  // A lone "x" leaves an empty id, which parseNumber refuses. The limit depends on the suffix: 800
  // is bad as a standard id, but 800x is valid.
  if (!parseNumber(id, base_, extended ? EXTENDED_ID_MAX : STANDARD_ID_MAX, message.id)) {
    error = "the id '" + w[2] + "' is not a CAN id";
    return Line::Bad;
  }
  message.flags = extended ? CANAL_IDFLAG_EXTENDED : 0;
  const std::string kind = lower(w[4]);
  std::uint32_t length = 0;
  if (kind == "r") {
    message.flags |= CANAL_IDFLAG_RTR;
    if (w.size() > 5 && isDigits(w[5]) && !parseNumber(w[5], base_, 15, length)) {
      error = "the length '" + w[5] + "' is not a DLC";
      return Line::Bad;
    }
  } else if (kind == "d") {
    if (w.size() < 6 || !parseNumber(w[5], base_, 15, length)) {
      error = "a data frame without its DLC";
      return Line::Bad;
    }
    // A DLC of 9 to 15 still needs eight bytes here; the line is then skipped further down rather
    // than reported as bad.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(length, MAX_CLASSIC_LENGTH); ++i) {
      std::uint32_t byte = 0;
      if (w.size() <= 6 + i || !parseNumber(w[6 + i], base_, 0xFF, byte)) {
        error = "fewer data bytes than its DLC " + w[5] + " says";
        return Line::Bad;
      }
      message.data[i] = static_cast<std::uint8_t>(byte);
    }
  } else {
    error = "the frame type '" + w[4] + "' is neither d (data) nor r (remote)";
    return Line::Bad;
  }
  if (length > MAX_CLASSIC_LENGTH) {
    return Line::Skipped; // a DLC beyond eight bytes: not a frame canaltool sends
  }
  message.sizeData = static_cast<std::uint8_t>(length);
  if (relative_) {
    // Each relative time counts from the frame before, so previous_ carries the sum: 0.1 and then
    // 0.2 give 100000 and 300000.
    previous_ = saturatingAdd(previous_, at);
    at = previous_;
  }
  frame.hostMicros = saturatingAdd(start_, at);
  frame.interfaceName = std::to_string(channel);
  return Line::Frame;
}

// Reads on until a frame is found, the input ends or a line is bad. An error is kept in error_, so
// later calls return false without reading further; a false result with error_ empty means there
// was no more to read.
bool AscLogReader::next(RecordedFrame &frame) {
  std::string line;
  while (error_.empty() && readTextLine(in_, line)) {
    ++lineNumber_;
    std::string error;
    switch (parseEvent(line, frame, error)) {
    case Line::Frame:
      return true;
    case Line::Skipped:
      ++skipped_;
      break;
    case Line::Bad:
      error_ = "line " + std::to_string(lineNumber_) + ": " + error;
      return false;
    case Line::Other:
      // Header lines can appear between events, so a later date, base or block line changes how
      // the frames after it are read. Lines that are neither are ignored there.
      parseHeaderLine(line);
      break;
    }
  }
  return false;
}

bool isAscLog(const std::uint8_t *head, std::size_t size) {
  // The head need not end in a NUL, hence the explicit size. A NUL byte inside it rules out text
  // and so keeps binary captures from matching.
  const std::string text(reinterpret_cast<const char *>(head), size);
  return text.find('\0') == std::string::npos && looksLikeAscLog(text);
}

std::unique_ptr<CaptureReader> openAscLogReader(FILE *in) {
  return std::make_unique<AscLogReader>(in);
}

// Writing: channels are numbered in the order they are added.

namespace {

// Joins AscLogWriter to the held output. The header is added on opening and the footer by finish,
// so finish must come last; write reports success regardless, and it is finish that returns the
// result of the flush.
class AscLog : public HeldOutputWriter {
public:
  bool open(const std::string &path, std::string &error) {
    const std::string header = AscLogWriter::header(static_cast<std::int64_t>(wallClockMicros()));
    return openWithHeader(path, header.data(), header.size(), error);
  }
  bool addChannel(const std::string &, std::uint32_t &index) override {
    // The index counts from 0 and the frame line prints it plus one, so the first channel added is
    // channel 1 in the log. The interface's name is not recorded.
    index = channels_++;
    return true;
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    const std::string lines = writer_.frame(channel, hostMicros, message);
    output_.add(lines.data(), lines.size());
    return true;
  }
  bool finish() override {
    const std::string footer = AscLogWriter::footer();
    output_.add(footer.data(), footer.size());
    return output_.flush();
  }

private:
  AscLogWriter writer_;
  std::uint32_t channels_ = 0;
};

} // namespace

std::unique_ptr<CaptureWriter> openAscLog(const std::string &path, std::string &error) {
  return openWriter<AscLog>(path, error);
}

} // namespace canaltool
