// The channels a test opened through a driver's exports, closed when the test is done, so a
// failed assertion never leaves a channel open for the next test.
#pragma once

#include <cstdint>
#include <vector>

#include "canalusb/canal.h"

namespace canalusb::testing {

class ChannelHandles {
public:
  using OpenFunction = decltype(&::CanalOpen);
  using CloseFunction = decltype(&::CanalClose);

  ChannelHandles(OpenFunction open, CloseFunction close) : open_(open), close_(close) {}
  ChannelHandles(const ChannelHandles &) = delete;
  ChannelHandles &operator=(const ChannelHandles &) = delete;
  ~ChannelHandles() { closeAll(); }

  // CanalOpen; a handle it gives is remembered.
  canalHandle open(const char *parameters, uint32_t flags = 0) {
    const canalHandle handle = open_(parameters, flags);
    if (handle != 0) {
      handles_.push_back(handle);
    }
    return handle;
  }

  // CanalClose of a remembered handle, which is then forgotten.
  int32_t close(canalHandle handle) {
    forget(handle);
    return close_(handle);
  }

  // For a handle the test closed some other way.
  void forget(canalHandle handle) { std::erase(handles_, handle); }

  void closeAll() {
    for (const canalHandle handle : handles_) {
      (void)close_(handle);
    }
    handles_.clear();
  }

private:
  OpenFunction open_;
  CloseFunction close_;
  std::vector<canalHandle> handles_;
};

} // namespace canalusb::testing
