#include "adapter_list.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "backends/libusb/adapter_listing.h"
#include "backends/libusb/libusb_session.h"

using canalusb::libusb_backend::LibusbSession;

extern "C" __attribute__((visibility("default"))) int32_t canalusbListAdapters(char *buffer,
                                                                               uint32_t capacity) {
  try {
    const LibusbSession::Use session = LibusbSession::use();
    if (!session) {
      return -1;
    }
    std::string text;
    for (const std::u16string &path : session->listing().list(*session)) {
      for (const char16_t unit : path) {
        // Paths are printable ASCII: the instance piece is a serial only when it is.
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
      }
      text.push_back('\n');
    }
    // The listing keeps no device: nothing stays referenced between calls.
    session->listing().clear();
    if (buffer != nullptr && text.size() < capacity) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return static_cast<int32_t>(text.size());
  } catch (const std::exception &) {
    return -1;
  }
}
