// Arbitrary bytes as a recording canaltool play reads: a pcapng capture or a candump log.
// Whatever the readers take must be a classic CAN frame that can be sent as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "formats/candump_log.h"
#include "formats/pcapng.h"

namespace {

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

template <typename Reader> void readAll(FILE *file, size_t size) {
  Reader reader(file);
  canaltool::RecordedFrame frame;
  size_t frames = 0;
  while (reader.next(frame)) {
    checkFrame(frame);
    require(++frames <= size); // every frame takes bytes of its own
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  require(file != nullptr);
  uint32_t magic = 0;
  if (size >= sizeof magic) {
    __builtin_memcpy(&magic, data, sizeof magic);
  }
  if (magic == canaltool::pcapng::SECTION_HEADER_BLOCK) {
    readAll<canaltool::PcapngReader>(file, size);
  } else {
    readAll<canaltool::CandumpLogReader>(file, size);
  }
  std::fclose(file);
  return 0;
}
