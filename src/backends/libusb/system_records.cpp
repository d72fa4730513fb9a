/*
 * Locates a device's sysfs directory by its bus and port numbers and reads single attribute files
 * from it. recordedSerial and recordedBos both rely on readRecord, which gives nullopt for a root
 * hub, a file that cannot be opened or read, and every call outside Linux. A missing record is
 * therefore an ordinary answer, not an error.
 */
#include "backends/libusb/system_records.h"

#include <cstdio>

#include "platform/utf16_text.h"

namespace canalusb::libusb_backend {
namespace {

// A longer file is cut here without notice.
constexpr size_t MAX_RECORD_BYTES = 4096;

#if defined(__linux__)
// The device's directory in sysfs: /sys/bus/usb/devices/BUS-P1.P2...
std::string sysfsDirectory(const UsbLocation &location) {
  // Bus 3 with ports 1 and 4 gives 3-1.4: a dash before the first port, dots before the others.
  std::string path = "/sys/bus/usb/devices/" + std::to_string(location.bus);
  char separator = '-';
  for (uint8_t port : location.ports) {
    path += separator;
    path += std::to_string(port);
    separator = '.';
  }
  return path;
}

std::optional<std::vector<uint8_t>> readRecord(const UsbLocation &location, const char *name) {
  if (location.ports.empty()) {
    return std::nullopt; // a root hub
  }
  const std::string path = sysfsDirectory(location) + "/" + name;
  std::FILE *file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(MAX_RECORD_BYTES);
  const size_t length = std::fread(bytes.data(), 1, bytes.size(), file);
  // A short count may mean the end of the file or an error; the stream can tell them apart only
  // while it is open.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}
#else
std::optional<std::vector<uint8_t>> readRecord(const UsbLocation &, const char *) {
  return std::nullopt;
}
#endif

} // namespace

std::u16string recordedSerial(const UsbLocation &location) {
  std::optional<std::vector<uint8_t>> bytes = readRecord(location, "serial");
  if (!bytes) {
    return {};
  }
  // sysfs ends the text with a newline that is not part of the serial.
  while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == '\r')) {
    bytes->pop_back();
  }
  // UTF-8 never needs fewer bytes than UTF-16 needs units, so the byte count is room enough.
  std::u16string serial(bytes->size() + 1, u'\0');
  const size_t units = text::utf8ToUtf16(reinterpret_cast<const char *>(bytes->data()),
                                         bytes->size(), serial.data(), serial.size());
  serial.resize(units);
  return serial;
}

std::optional<std::vector<uint8_t>> recordedBos(const UsbLocation &location) {
  std::optional<std::vector<uint8_t>> bytes = readRecord(location, "bos_descriptors");
  if (bytes && bytes->empty()) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace canalusb::libusb_backend
