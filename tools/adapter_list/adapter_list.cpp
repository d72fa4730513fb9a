/*
 * Answers two C calls: which adapters are present, and which device id one of them reports. The
 * calls share no state of their own; the second opens a device for itself and closes it again
 * before it reports the answer. Both give failures as negative numbers and turn a std::exception
 * into one, so that it does not cross the C interface.
 */
#include "adapter_list.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "adapter_paths.h"
#include "usb/adapter_commands.h"
#include "usb/device_discovery.h"
#include "usb/usb_device.h"

// Windows takes the export from canalusb-list.def; elsewhere everything else stays hidden.
#if defined(_WIN32)
#define CANALUSB_LIST_EXPORT
#else
#define CANALUSB_LIST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" CANALUSB_LIST_EXPORT int32_t canalusbListAdapters(char *buffer, uint32_t capacity) {
  try {
    std::vector<std::u16string> paths;
    if (!canalusb::adapter_list::presentAdapterPaths(paths)) {
      return -1;
    }
    std::string text;
    for (const std::u16string &path : paths) {
      for (const char16_t unit : path) {
        // Paths are printable ASCII: the instance piece is a serial only when it is.
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
      }
      text.push_back('\n');
    }
    // The strict comparison keeps a byte for the terminator: a text of 10 characters needs a
    // capacity of 11. A null buffer just asks for the length.
    if (buffer != nullptr && text.size() < capacity) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return static_cast<int32_t>(text.size());
  } catch (const std::exception &) {
    return -1;
  }
}

extern "C" CANALUSB_LIST_EXPORT int32_t canalusbGetAdapterDeviceId(const char *serial,
                                                                   int32_t *deviceId) {
  constexpr int32_t ABSENT = -1;
  constexpr int32_t NOT_OPENED = -2;
  constexpr int32_t NO_ANSWER = -3;
  constexpr size_t SERIAL_UNITS = 12; // room for any serial an open string can name
  if (serial == nullptr || deviceId == nullptr) {
    return ABSENT;
  }
  try {
    char16_t units[SERIAL_UNITS] = {};
    for (size_t i = 0; serial[i] != '\0'; ++i) {
      // Accepts up to 11 characters, so the last unit stays zero and ends the string.
      if (i + 1 >= SERIAL_UNITS) {
        return ABSENT; // longer than any serial an open string names
      }
      units[i] = static_cast<unsigned char>(serial[i]);
    }
    canalusb::UsbPlatform &platform = canalusb::defaultUsbPlatform();
    canalusb::UsbDevice device;
    char16_t path[canalusb::DEVICE_PATH_CHARS];
    // The path itself is not used again: this lookup tells an absent adapter from one that is
    // present but cannot be opened.
    if (canalusb::findDevicePath(platform, path, canalusb::DEVICE_PATH_BYTES, units) < 0) {
      return ABSENT;
    }
    if (canalusb::openDevice(platform, device, units) < 0) {
      return NOT_OPENED;
    }
    canalusb::AdapterCommands commands(platform);
    commands.attach(device.interfaceHandle);
    uint32_t value = 0;
    // The result is kept, not returned at once, so that detach and close also run when the adapter
    // gave no answer.
    const bool answered = static_cast<bool>(commands.usbGetDeviceId(&value));
    commands.detach();
    canalusb::closeDevice(platform, device);
    if (!answered) {
      return NO_ANSWER;
    }
    *deviceId = static_cast<int32_t>(value);
    return 0;
  } catch (const std::exception &) {
    return NO_ANSWER;
  }
}
