// Arbitrary bytes as a recording canaltool play reads, in whichever format of the table
// recognizes them: pcapng, pcap, BLF, ASC, candump log. Whatever the readers take must be a
// classic CAN frame that can be sent as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "formats/format_table.h"

namespace {

// Deflate expands data by at most 1032 times: a BLF file holds no more frames than that many
// times its size.
constexpr size_t MAX_FRAMES_PER_BYTE = 1100;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkFrame(const canaltool::RecordedFrame &frame) {
  const canalMsg &m = frame.message;
  require((m.flags & ~(CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR)) == 0);
  require(m.id <= ((m.flags & CANAL_IDFLAG_EXTENDED) != 0 ? 0x1FFFFFFFu : 0x7FFu));
  require(m.sizeData <= 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const canaltool::CaptureFormat *format = canaltool::formatOfFile(
      data, size < canaltool::FORMAT_HEAD_SIZE ? size : canaltool::FORMAT_HEAD_SIZE);
  if (format == nullptr) {
    return 0;
  }
  FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  require(file != nullptr);
  const auto reader = format->openReader(file);
  canaltool::RecordedFrame frame;
  size_t frames = 0;
  while (reader->next(frame)) {
    checkFrame(frame);
    require(++frames <= size * MAX_FRAMES_PER_BYTE); // frames end, as the bytes do
  }
  static_cast<void>(reader->notes("fuzz"));
  std::fclose(file);
  return 0;
}
