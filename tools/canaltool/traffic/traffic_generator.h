// cangen's frame generator: identifier, length and data each random, incrementing or
// fixed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "canalusb/canal.h"

namespace canaltool {

enum class GenMode { Random, Increment, Fixed };

struct GeneratorConfig {
  bool extended = false;
  bool remote = false;
  GenMode idMode = GenMode::Random;
  uint32_t fixedId = 0;
  GenMode lengthMode = GenMode::Random;
  uint8_t fixedLength = 0;
  GenMode dataMode = GenMode::Random;
  uint8_t fixedData[8] = {};
  uint8_t fixedDataLength = 0; // bytes given with a fixed data value
  uint32_t seed = 0;           // 0: seeded from the clock
};

// Parses the values of -I, -L and -D ("r", "i" or a value); throws UsageError.
void parseIdMode(const std::string &text, GeneratorConfig &config);
void parseLengthMode(const std::string &text, GeneratorConfig &config);
void parseDataMode(const std::string &text, GeneratorConfig &config);
// Checks the combination once all options are known; throws UsageError.
void checkGeneratorConfig(const GeneratorConfig &config);

class TrafficGenerator {
public:
  explicit TrafficGenerator(const GeneratorConfig &config);
  canalMsg next();

private:
  uint32_t nextId();
  uint8_t nextLength();

  GeneratorConfig config_;
  std::mt19937 random_;
  uint32_t idCounter_ = 0;
  uint8_t lengthCounter_ = 0;
  uint64_t dataCounter_ = 0;
};

} // namespace canaltool
