// The adapter's 32-bit microsecond stamps as host time: anchoring, wrap, drift, late reads.
#include "formats/timestamp_mapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace canaltool {
namespace {

constexpr std::int64_t HOST_BASE = 1'000'000'000'000; // 11.6 days after the epoch, in us
constexpr std::int64_t WRAP = TimestampMapper::WRAP_MICROS;
constexpr std::int64_t BOUND = TimestampMapper::DRIFT_BOUND_MICROS;

struct Read {
  std::int64_t readAt; // host micros after HOST_BASE
  std::int64_t stamp;  // the adapter's stamp (taken modulo 2^32)
  bool moreQueued = false;
};

struct MapperCase {
  const char *name;
  std::vector<Read> reads;
  std::vector<std::int64_t> expected; // host micros after HOST_BASE
};

std::vector<std::int64_t> mapAll(const std::vector<Read> &reads) {
  TimestampMapper mapper;
  std::vector<std::int64_t> times;
  for (const Read &read : reads) {
    times.push_back(mapper.toHostMicros(static_cast<std::uint32_t>(read.stamp),
                                        HOST_BASE + read.readAt, [&] { return read.moreQueued; }) -
                    HOST_BASE);
  }
  return times;
}

class TimestampMapperTest : public testing::TestWithParam<MapperCase> {};

TEST_P(TimestampMapperTest, MapsStampsToHostTime) {
  EXPECT_EQ(mapAll(GetParam().reads), GetParam().expected);
}

const MapperCase CASES[] = {
    {"ReadLateTogetherSpacedAsStamped",
     {{500'000, 100, true}, {500'000, 50'100, true}, {500'000, 100'100}},
     {500'000, 550'000, 600'000}},
    {"AnchorReadLateMovedBackOnceNothingIsQueued",
     {{500'000, 100, true}, {500'000, 50'100}, {2'000'000, 1'550'100}},
     {500'000, 550'000, 2'000'000}},
    {"BacklogThenAFrameReadAsItArrives",
     {{350'000, 0, true}, {350'000, 50'000, true}, {350'000, 100'000}, {550'000, 550'000}},
     {350'000, 400'000, 450'000, 550'000}},
    {"ThirtyTwoBitWrap",
     {{1'000'000, WRAP - 1000, true}, {1'000'000, 1000}},
     {1'000'000, 1'002'000}},
    {"SilenceOfThreeWrapPeriods", {{0, 5000}, {3 * WRAP + 1'000'000, 6000}}, {0, 3 * WRAP + 1000}},
    {"ReadLateSpacingKept", {{300'000, 0}, {400'000, 50'000}}, {300'000, 350'000}},
    {"BehindBeyondTheDriftBoundReanchored",
     {{0, 0}, {100'000, 100'000}, {BOUND + 5'000'000, 2'000'000}},
     {0, 100'000, BOUND + 5'000'000}},
    {"AheadBeyondTheDriftBoundReanchored",
     {{0, 0, true}, {100'000, BOUND + 5'000'000}},
     {0, 100'000}},
    {"WithinTheDriftBoundKept", {{0, 0}, {BOUND - 1'000'000, 10'000}}, {0, 10'000}},
    {"HostClockSetBackNeverBackwards",
     {{5'000'000, 0}, {1'000'000, 10'000}, {1'100'000, 20'000}},
     {5'000'000, 5'000'000, 5'000'000}},
    {"StampBackNeverBackwards", {{0, 10'000}, {0, 9'000}}, {0, 0}},
    {"ReanchorAfterHostClockSetBackNeverBackwards",
     {{BOUND * 3, 0}, {0, 1'000}, {1'000, 2'000}},
     {BOUND * 3, BOUND * 3, BOUND * 3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimestampMapperTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<MapperCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(TimestampMapper, FirstFrameIsAnchoredAtItsReadTime) {
  TimestampMapper mapper;
  EXPECT_EQ(mapper.toHostMicros(987'654'321, 1'234'500'000), 1'234'500'000);
}

TEST(TimestampMapper, BacklogIsAskedOnlyWhenItMatters) {
  TimestampMapper mapper;
  int asked = 0;
  const auto count = [&] {
    ++asked;
    return false;
  };
  mapper.toHostMicros(0, HOST_BASE, count);               // anchoring: asked
  mapper.toHostMicros(10'000, HOST_BASE + 20'000, count); // behind its read time: not asked
  EXPECT_EQ(asked, 1);
  mapper.toHostMicros(40'000, HOST_BASE + 30'000, count); // ahead of its read time: asked
  EXPECT_EQ(asked, 2);
}

TEST(TimestampMapper, MonotonicOverAWrappingStreamWithJitteredReads) {
  TimestampMapper mapper;
  std::int64_t previous = 0;
  std::uint32_t stamp = static_cast<std::uint32_t>(WRAP - 5'000'000);
  for (int i = 0; i < 20'000; ++i) {
    stamp += 1000; // a frame each millisecond, across the wrap
    const std::int64_t read = HOST_BASE + i * 1000 + (i * 7919) % 3000; // read 0..3 ms late
    const std::int64_t mapped = mapper.toHostMicros(stamp, read, [&] { return i % 5 != 0; });
    ASSERT_GE(mapped, previous) << "frame " << i;
    ASSERT_LE(mapped - read, BOUND) << "frame " << i;
    previous = mapped;
  }
  EXPECT_NEAR(static_cast<double>(previous - HOST_BASE), 19'999'000.0, 3000.0);
}

} // namespace
} // namespace canaltool
