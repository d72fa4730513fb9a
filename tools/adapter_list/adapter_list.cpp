#include "adapter_list.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "adapter_paths.h"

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
    if (buffer != nullptr && text.size() < capacity) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return static_cast<int32_t>(text.size());
  } catch (const std::exception &) {
    return -1;
  }
}
