/*
 * Parses the generator's option values and produces CAN frames from them. Parsing fills a
 * configuration one option at a time, and a separate check judges the id once the frame format is
 * known too. The generator keeps its own copy and builds each frame from an id, a length and then
 * data. Each of the three has its own mode, and they share one random engine, while the
 * incrementing modes use separate counters that start at 0.
 */
#include "traffic/traffic_generator.h"

#include <chrono>

#include "common/frame_syntax.h"
#include "common/option_parser.h"

namespace canaltool {
namespace {

constexpr uint32_t MAX_STANDARD_ID = 0x7FF;
constexpr uint32_t MAX_EXTENDED_ID = 0x1FFFFFFF;
constexpr uint8_t MAX_LENGTH = 8;

// Stricter than the number conversion that follows it, which would also take leading blanks, a
// sign or "0x".
bool isHex(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

uint32_t maxId(const GeneratorConfig &config) {
  return config.extended ? MAX_EXTENDED_ID : MAX_STANDARD_ID;
}

} // namespace

void parseIdMode(const std::string &text, GeneratorConfig &config) {
  if (text == "r") {
    config.idMode = GenMode::Random;
  } else if (text == "i") {
    // Eight digits are at most FFFFFFFF, so the value fits 32 bits. Whether it suits the frame
    // format is left to checkGeneratorConfig, because the option for extended frames may come
    // later.
    config.idMode = GenMode::Increment;
  } else if (isHex(text) && text.size() <= 8) {
    config.idMode = GenMode::Fixed;
    config.fixedId = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  } else {
    throw UsageError("-I takes r, i or a hex identifier, not '" + text + "'");
  }
}

void parseLengthMode(const std::string &text, GeneratorConfig &config) {
  if (text == "r") {
    config.lengthMode = GenMode::Random;
  } else if (text == "i") {
    config.lengthMode = GenMode::Increment;
  } else {
    config.lengthMode = GenMode::Fixed;
    config.fixedLength = static_cast<uint8_t>(parseUnsigned(text, MAX_LENGTH, "-L"));
  }
}

void parseDataMode(const std::string &text, GeneratorConfig &config) {
  if (text == "r") {
    config.dataMode = GenMode::Random;
  } else if (text == "i") {
    config.dataMode = GenMode::Increment;
  } else {
    // The same byte syntax as a frame's data: hex pairs, '.' allowed between them.
    canalMsg parsed{};
    std::string error;
    // The prefix makes the bytes a complete frame for the parser. Text that parses as a remote
    // request is refused, since it holds no data.
    if (text.empty() || !parseFrame("000#" + text, parsed, error) ||
        (parsed.flags & CANAL_IDFLAG_RTR) != 0) {
      throw UsageError("-D takes r, i or up to 8 hex bytes, not '" + text + "'");
    }
    config.dataMode = GenMode::Fixed;
    config.fixedDataLength = parsed.sizeData;
    // All eight are copied, because a separately chosen length may exceed the number of bytes
    // given.
    for (unsigned i = 0; i < MAX_LENGTH; ++i) {
      config.fixedData[i] = parsed.data[i];
    }
  }
}

// Only a fixed id can be out of range; the other modes stay within maxId by themselves. For
// example, 800 is refused for standard frames and accepted for extended ones.
void checkGeneratorConfig(const GeneratorConfig &config) {
  if (config.idMode == GenMode::Fixed && config.fixedId > maxId(config)) {
    throw UsageError(config.extended ? "-I: an extended identifier is at most 1FFFFFFF"
                                     : "-I: a standard identifier is at most 7FF (use -e "
                                       "for extended frames)");
  }
}

// A nonzero seed repeats the same random sequence on each run with the same configuration.
TrafficGenerator::TrafficGenerator(const GeneratorConfig &config)
    : config_(config),
      random_(config.seed != 0 ? config.seed
                               : static_cast<uint32_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count())) {
}

uint32_t TrafficGenerator::nextId() {
  switch (config_.idMode) {
  case GenMode::Fixed:
    return config_.fixedId;
  case GenMode::Increment: {
    const uint32_t id = idCounter_;
    // Wraps after the highest id of the format, so 7FF is followed by 0 for standard frames.
    idCounter_ = id >= maxId(config_) ? 0 : id + 1;
    return id;
  }
  case GenMode::Random:
    break;
  }
  return std::uniform_int_distribution<uint32_t>(0, maxId(config_))(random_);
}

uint8_t TrafficGenerator::nextLength() {
  switch (config_.lengthMode) {
  case GenMode::Fixed:
    return config_.fixedLength;
  case GenMode::Increment: {
    const uint8_t length = lengthCounter_;
    // Runs through the nine lengths 0 to 8 and then starts again at 0.
    lengthCounter_ = length >= MAX_LENGTH ? 0 : static_cast<uint8_t>(length + 1);
    return length;
  }
  case GenMode::Random:
    break;
  }
  // Reached only with a random length: fixed data then sets the length, so a value of 1122 gives
  // two-byte frames. A fixed or incrementing length takes precedence.
  if (config_.dataMode == GenMode::Fixed) {
    return config_.fixedDataLength;
  }
  return static_cast<uint8_t>(std::uniform_int_distribution<unsigned>(0, MAX_LENGTH)(random_));
}

canalMsg TrafficGenerator::next() {
  canalMsg message{};
  message.flags =
      (config_.extended ? CANAL_IDFLAG_EXTENDED : 0u) | (config_.remote ? CANAL_IDFLAG_RTR : 0u);
  // Id, length and data draw from the engine in this order; changing it would change the frames a
  // given seed produces.
  message.id = nextId();
  message.sizeData = nextLength();
  // A remote request keeps its length, but its data stays zero and the data counter does not
  // advance.
  if (config_.remote) {
    return message;
  }
  switch (config_.dataMode) {
  case GenMode::Fixed:
    for (unsigned i = 0; i < MAX_LENGTH; ++i) {
      message.data[i] = config_.fixedData[i];
    }
    break;
  case GenMode::Increment:
    // A 64-bit counter, least significant byte first, as cangen increments its data.
    for (unsigned i = 0; i < MAX_LENGTH; ++i) {
      // A counter of 0x0102 gives 02 in byte 0 and 01 in byte 1. All eight bytes are filled
      // whatever the length, so a one-byte frame carries just the low byte, which repeats after
      // 256 frames.
      message.data[i] = static_cast<uint8_t>(dataCounter_ >> (8 * i));
    }
    ++dataCounter_;
    break;
  case GenMode::Random:
    // Draws only as many values as the frame has bytes; the rest stay zero.
    for (unsigned i = 0; i < message.sizeData && i < MAX_LENGTH; ++i) {
      message.data[i] = static_cast<uint8_t>(random_());
    }
    break;
  }
  return message;
}

} // namespace canaltool
