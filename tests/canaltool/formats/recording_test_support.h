// What the tests of the recording readers share: frames to write, and a reader run over bytes
// to the end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "canalusb/canal.h"
#include "formats/capture_reader.h"

namespace canaltool {

inline canalMsg message(uint32_t id, uint32_t flags, std::vector<uint8_t> data,
                        uint8_t size = 0xFF) {
  canalMsg m{};
  m.id = id;
  m.flags = flags;
  m.sizeData = size == 0xFF ? static_cast<uint8_t>(data.size()) : size;
  std::copy(data.begin(), data.end(), m.data);
  return m;
}

struct ReadResult {
  std::vector<RecordedFrame> frames;
  std::string error;
  bool cutShort = false;
  std::uint64_t skipped = 0;
};

// Every frame a Reader takes from the bytes, and how it ended.
template <typename Reader, typename Container> ReadResult readAll(const Container &bytes) {
  FILE *file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  Reader reader(file);
  ReadResult result;
  RecordedFrame frame;
  while (reader.next(frame)) {
    result.frames.push_back(frame);
  }
  result.error = reader.error();
  result.cutShort = reader.cutShort();
  result.skipped = reader.skipped();
  std::fclose(file);
  return result;
}

// The dates of ASC and BLF files are local time: these tests read and write them in UTC.
class InUtc : public testing::Test {
protected:
  static void SetUpTestSuite() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    setenv("TZ", "UTC", 1);
    tzset();
#endif
  }
};

} // namespace canaltool
