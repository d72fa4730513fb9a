#include "formats/format_table.h"

#include <cstdlib>
#include <cstring>

#include "formats/asc_log.h"
#include "formats/blf_log.h"
#include "formats/candump_log.h"
#include "formats/pcap.h"
#include "formats/pcapng.h"

namespace canaltool {
namespace {

// The binary formats first: their magic is certain; of the text formats, ASC's header before
// candump's '(' lines.
constexpr CaptureFormat FORMATS[] = {
    {"pcapng", ".pcapng", isPcapng, openPcapngReader, openPcapngCapture},
    {"pcap", ".pcap", isPcap, openPcapReader, nullptr},
    {"BLF", ".blf", isBlfLog, openBlfLogReader, openBlfLog},
    {"ASC", ".asc", isAscLog, openAscLogReader, openAscLog},
    {"candump log", ".log", isCandumpLog, openCandumpLogReader, openCandumpLog},
};

bool startsWith(const std::uint8_t *head, std::size_t size, const char *magic, std::size_t length) {
  return size >= length && std::memcmp(head, magic, length) == 0;
}

} // namespace

std::span<const CaptureFormat> captureFormats() {
  return FORMATS;
}

const CaptureFormat *formatOfFile(const std::uint8_t *head, std::size_t size) {
  for (const CaptureFormat &format : FORMATS) {
    if (format.recognizes(head, size)) {
      return &format;
    }
  }
  return nullptr;
}

std::string guessUnreadableFormat(const std::uint8_t *head, std::size_t size) {
  const struct {
    const char *magic;
    std::size_t size;
    const char *name;
  } known[] = {
      {"\x1F\x8B", 2, "gzip-compressed data"},
      {"BZh", 3, "bzip2-compressed data"},
      {"\xFD"
       "7zXZ",
       5, "xz-compressed data"},
      {"\x28\xB5\x2F\xFD", 4, "zstd-compressed data"},
      {"PK\x03\x04", 4, "a zip archive"},
      {"\x7F"
       "ELF",
       4, "an executable"},
  };
  for (const auto &format : known) {
    if (startsWith(head, size, format.magic, format.size)) {
      return format.name;
    }
  }
  return std::memchr(head, 0, size) == nullptr ? "text that is neither a candump log nor an ASC log"
                                               : "binary data";
}

const CaptureFormat &captureFormat(const std::string &name) {
  for (const CaptureFormat &format : FORMATS) {
    if (name == format.name) {
      return format;
    }
  }
  std::abort(); // a name not in the table is a mistake in canaltool itself
}

} // namespace canaltool
