// Waits for a condition that another thread or process makes true, polling it.
#pragma once

#include <chrono>
#include <thread>

namespace canalusb::testing {

// True as soon as condition() is; false when it still is not after limit.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace canalusb::testing
