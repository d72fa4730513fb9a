// The adapter-class interface list of a UsbPlatform: its block form (zero-terminated UTF-16
// paths, ended by an empty one) and the "#" pieces of a path
// (\\?\usb#vid_VVVV&pid_PPPP#SERIAL#{class guid}: the third piece is the serial).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/usb_platform.h"

namespace canalusb::testing {

// The size query, then the list into a block of that size (filled with 0xFFFF first, so
// units the platform left unwritten show). Returns the first CR code that is not success.
inline uint32_t readInterfaceList(UsbPlatform &platform, std::u16string &block) {
  uint32_t length = 0;
  if (const uint32_t cr = platform.getInterfaceListSize(&length); cr != CR_SUCCESS_CODE) {
    return cr;
  }
  block.assign(length, u'\xFFFF');
  return platform.getInterfaceList(block.data(), length);
}

// The paths of a block, up to the empty one that ends it.
inline std::vector<std::u16string> pathsOf(const std::u16string &block) {
  std::vector<std::u16string> paths;
  for (size_t at = 0; at < block.size() && block[at] != u'\0';) {
    const size_t end = block.find(u'\0', at);
    if (end == std::u16string::npos) {
      break;
    }
    paths.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

inline std::vector<std::u16string> piecesOf(const std::u16string &path) {
  std::vector<std::u16string> pieces;
  size_t at = 0;
  for (size_t end; (end = path.find(u'#', at)) != std::u16string::npos; at = end + 1) {
    pieces.push_back(path.substr(at, end - at));
  }
  pieces.push_back(path.substr(at));
  return pieces;
}

inline constexpr size_t SERIAL_PIECE = 2;

// The serial piece of a path; empty when the path has none.
inline std::u16string serialOf(const std::u16string &path) {
  const std::vector<std::u16string> pieces = piecesOf(path);
  return pieces.size() > SERIAL_PIECE ? pieces[SERIAL_PIECE] : std::u16string();
}

// The path with its serial piece replaced.
inline std::u16string withSerial(const std::u16string &path, const std::u16string &serial) {
  std::vector<std::u16string> pieces = piecesOf(path);
  if (pieces.size() > SERIAL_PIECE) {
    pieces[SERIAL_PIECE] = serial;
  }
  std::u16string joined;
  for (size_t k = 0; k < pieces.size(); ++k) {
    joined += (k == 0 ? u"" : u"#") + pieces[k];
  }
  return joined;
}

} // namespace canalusb::testing
