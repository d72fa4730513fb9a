// The adapter's 32-bit microsecond stamps as host time: the scenarios both mappers are tested
// with (tests/timestamps/scenarios.txt), and the placements the clocks contradict.
#include "formats/timestamp_mapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "timestamp_scenarios.h" // TIMESTAMP_SCENARIOS, the file's text

namespace canaltool {
namespace {

// Checks how TimestampMapper places wrapping 32-bit device stamps on the host clock. The scenario
// text is parsed into arrival and read times, run plays each script through a simulated device
// clock, driver and application, and the first test holds every mapped time against the arrival,
// the read and the frame before. The other tests feed the mapper hand-picked stamps. A mapper
// carries state from call to call, so each sequence starts with a new one and passes its frames in
// order. Scripts count in seconds after BASE, the mapper in microseconds.
constexpr std::int64_t BASE = 1'800'000'000'000'000; // host us at the start of each script
constexpr std::int64_t WRAP = TimestampMapper::WRAP_MICROS;
constexpr double WINDOW_S = TimestampMapper::WINDOW_MICROS / 1e6;
constexpr double DRIFT_BOUND_S = TimestampMapper::DRIFT_BOUND_MICROS / 1e6;
// The delay from a frame's arrival to the driver seeing it. A read picks up a frame only once this
// has passed.
constexpr double LATENCY_S = 0.0003;

std::string trim(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  // Text of blanks only has no first character to find and becomes empty.
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// std::getline yields no field after a final separator: "a|" gives one field, not two.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  for (std::string field; std::getline(stream, field, separator);) {
    fields.push_back(trim(field));
  }
  return fields;
}

// Points and START:END:PERIOD runs (END excluded), in seconds.
std::vector<double> times(const std::string &text) {
  std::vector<double> result;
  for (const std::string &item : split(text, ',')) {
    const std::vector<std::string> run = split(item, ':');
    if (run.size() == 3) {
      const double start = std::stod(run[0]), end = std::stod(run[1]), period = std::stod(run[2]);
      // Rounding keeps a quotient like 9.9999999 from losing the last point: 0:1:0.1 gives ten,
      // from 0 to 0.9.
      const long count = std::lround((end - start) / period);
      for (long index = 0; index < count; ++index) {
        // Multiplying by the index avoids the error that repeated adding would build up.
        result.push_back(start + static_cast<double>(index) * period);
      }
    } else {
      result.push_back(std::stod(item));
    }
  }
  return result;
}

struct Scenario {
  std::string name;
  std::vector<double> arrivals, reads;
  // The device clock reads zero at poweredUp and runs faster than the host by the fraction drift.
  double poweredUp = 0, drift = 0;
  std::optional<double> lateBy; // runs with the mapper's own estimate too
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> found;
  std::stringstream text(TIMESTAMP_SCENARIOS);
  for (std::string line; std::getline(text, line);) {
    if (trim(line).empty() || line[0] == '#') {
      continue;
    }
    // The added blank makes the last field exist even when the line ends in a separator, so
    // f.at(5) is then empty and does not throw.
    const std::vector<std::string> f = split(line + " ", '|');
    Scenario s{f.at(0),     times(f.at(1)), times(f.at(2)), std::stod(f.at(3)), std::stod(f.at(4)),
               std::nullopt};
    if (!f.at(5).empty()) {
      s.lateBy = std::stod(f.at(5));
    }
    found.push_back(s);
  }
  return found;
}

std::int64_t micros(double seconds) {
  return std::llround(seconds * 1e6);
}

struct Frame {
  double arrival, mapped, read; // seconds after BASE
  std::uint32_t stamp;
};

// The script as python/tests/test_timestamps.py runs it: the driver keeps its offset from the
// arrivals (as its receive worker does), the application reads all that reached the driver.
std::vector<Frame> run(const Scenario &s, bool driver) {
  ClockOffsetEstimate driverSide;
  std::optional<std::int64_t> driverOffset;
  TimestampMapper mapper;
  std::vector<Frame> frames;
  size_t next = 0;
  for (double read : s.reads) {
    const size_t batch = frames.size();
    for (; next < s.arrivals.size() && s.arrivals[next] + LATENCY_S <= read; ++next) {
      const double arrival = s.arrivals[next];
      // Device time since power-up, scaled by the drift and folded at the wrap. Powered up at -10
      // s without drift, an arrival at 2.5 s is stamped 12,500,000.
      const auto stamp = static_cast<std::uint32_t>(
          static_cast<std::int64_t>((arrival - s.poweredUp) * (1 + s.drift) * 1e6) % WRAP);
      driverOffset = driverSide.observe(BASE + micros(arrival + LATENCY_S), stamp);
      frames.push_back({arrival, 0, read, stamp});
    }
    // Mapping starts after the whole batch has reached the driver, so all its frames use the
    // offset as it stood after the last of them.
    for (size_t k = batch; k < frames.size(); ++k) {
      const std::int64_t mapped = mapper.toHostMicros(frames[k].stamp, BASE + micros(read),
                                                      driver ? driverOffset : std::nullopt);
      frames[k].mapped = static_cast<double>(mapped - BASE) / 1e6;
    }
  }
  // A script whose last read comes too early would leave frames unchecked.
  EXPECT_EQ(next, s.arrivals.size()) << "every frame is read";
  return frames;
}

TEST(TimestampMapper, EveryScenarioPlacesFramesWhenTheDriverReceivedThem) {
  const std::vector<Scenario> all = scenarios();
  // Without this, an empty scenario text would pass.
  ASSERT_FALSE(all.empty());
  for (const Scenario &s : all) {
    for (bool driver : {true, false}) {
      if (!driver && !s.lateBy) {
        continue;
      }
      SCOPED_TRACE(s.name + (driver ? ", the driver's offset" : ", estimated"));
      const double lateBy = driver ? 0.0 : *s.lateBy;
      const double drift = std::abs(s.drift);
      // How far the gap between two mapped frames may differ from the gap between their stamps.
      // With the driver's offset it is what drift adds up to over the window, or 2 us without
      // drift; with the mapper's own estimate it is the scenario's lateness.
      const double spacing = driver ? (drift != 0 ? drift * WINDOW_S + 1e-5 : 2e-6) : lateBy;
      const double earlyBy = drift * DRIFT_BOUND_S + (drift != 0 ? 1e-4 : 1e-6);
      const std::vector<Frame> frames = run(s, driver);
      for (size_t k = 0; k < frames.size(); ++k) {
        const Frame &f = frames[k];
        ASSERT_LE(f.mapped, f.read + 1e-6) << "never after the frame was read, frame " << k;
        ASSERT_GE(f.mapped, f.arrival - earlyBy) << "frame " << k;
        ASSERT_LE(f.mapped, f.arrival + 0.002 + lateBy) << "frame " << k;
        if (k == 0) {
          continue;
        }
        const Frame &e = frames[k - 1];
        ASSERT_GE(f.mapped, e.mapped) << "times run forward, frame " << k;
        if (f.mapped - e.mapped < 1.0) {
          // Unsigned subtraction gives the right gap across the wrap: 5 minus 0xFFFFFFFB is 10.
          const double stamped = static_cast<double>(static_cast<std::uint32_t>(f.stamp - e.stamp));
          ASSERT_NEAR(f.mapped - e.mapped, stamped / 1e6, spacing) << "frame " << k;
        }
      }
    }
  }
}

TEST(TimestampMapper, PlacementsTheClocksContradict) {
  struct Step {
    std::int64_t read; // us after BASE
    std::uint32_t stamp;
    std::int64_t expected;
  };
  // In the first case stamps equal host time after BASE. When the host clock then drops to
  // 500,000, stamp 600,000 would land after its read and is held at 500,000.
  const std::vector<std::vector<Step>> cases = {
      // The host clock set back: never after the read.
      {{0, 0, 0}, {1'000'000, 500'000, 500'000}, {500'000, 600'000, 500'000}},
      // A stamp back: never backwards.
      {{0, 10'000, 0}, {0, 9'000, 0}},
      // A stamp far ahead: at the read time.
      {{0, 0, 0}, {100'000, TimestampMapper::DRIFT_BOUND_MICROS + 100'000, 100'000}},
  };
  for (const std::vector<Step> &steps : cases) {
    TimestampMapper mapper;
    for (const Step &step : steps) {
      EXPECT_EQ(mapper.toHostMicros(step.stamp, BASE + step.read, std::nullopt) - BASE,
                step.expected);
    }
  }
}

TEST(TimestampMapper, TheDriversOffsetTakesTheLatestWrapPeriodBeforeTheRead) {
  TimestampMapper mapper;
  // The nearest earlier period has to be found from the read time: the same offset must serve five
  // wraps in the first call and six in the second.
  const std::int64_t offset = BASE - 5 * WRAP; // the driver has counted five wraps
  EXPECT_EQ(mapper.toHostMicros(9'000'000, BASE + 10'000'000, offset), BASE + 9'000'000);
  EXPECT_EQ(mapper.toHostMicros(9'500'000, BASE + WRAP + 10'000'000, offset),
            BASE + WRAP + 9'500'000);
}

TEST(TimestampMapper, MonotonicOverAWrappingStreamWithJitteredReads) {
  TimestampMapper mapper;
  std::int64_t previous = 0;
  // Five seconds before the wrap, so it is crossed about a quarter of the way through the 20,000
  // frames.
  auto stamp = static_cast<std::uint32_t>(WRAP - 5'000'000);
  for (int i = 0; i < 20'000; ++i) {
    stamp += 1000; // a frame each millisecond, across the wrap
    // The delay jumps about, so a read can precede the one before: frame 1 is read at 2,919 us and
    // frame 2 at 2,838. Mapped times still may not go back.
    const std::int64_t read = BASE + i * 1000 + (i * 7919) % 3000; // read 0..3 ms late
    const std::int64_t mapped = mapper.toHostMicros(stamp, read, std::nullopt);
    ASSERT_GE(mapped, previous) << "frame " << i;
    ASSERT_LE(mapped, read) << "frame " << i;
    // Frame 0 is read without delay, which gives the estimate an exact start; later frames must
    // not be placed before their true time.
    ASSERT_GE(mapped, BASE + i * 1000) << "frame " << i;
    previous = mapped;
  }
}

} // namespace
} // namespace canaltool
