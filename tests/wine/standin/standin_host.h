// The stand-in winusb.dll's controls, found in the winusb.dll this process has loaded. Every
// member is null when that is not the stand-in (WINEDLLOVERRIDES must select it).
#pragma once

#include <windows.h>

#include <string>
#include <type_traits>

#include "standin_exports.h"

namespace canalusb::standin {

struct Host {
  decltype(&canalusbStandinReset) reset;
  decltype(&canalusbStandinUnplug) unplug;
  decltype(&canalusbStandinInject) inject;
  decltype(&canalusbStandinOutPacket) outPacket;
  decltype(&canalusbStandinLastRefusal) lastRefusal;

  // Why the last WinUsb_Initialize was refused ("" when it was not).
  std::string refusal() const {
    char text[256] = {};
    lastRefusal(text, sizeof text);
    return text;
  }
};

// Looked up once, at the first call: winusb.dll must be loaded by then.
inline const Host &loadedHost() {
  static const Host controls = [] {
    HMODULE winusb = GetModuleHandleW(L"winusb.dll");
    const auto find = [winusb](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          winusb == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(winusb, name)));
    };
    Host found{};
    find(found.reset, "canalusbStandinReset");
    find(found.unplug, "canalusbStandinUnplug");
    find(found.inject, "canalusbStandinInject");
    find(found.outPacket, "canalusbStandinOutPacket");
    find(found.lastRefusal, "canalusbStandinLastRefusal");
    return found;
  }();
  return controls;
}

} // namespace canalusb::standin
