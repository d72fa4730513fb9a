// One frame at a time through the gadget adapter, for the real-stack latency figures: each
// sample is one round of the firmware's control channel and one frame, timed from the request
// to the end (receive: from "feed" of one frame to the frame in the program's hands; transmit:
// from handing the frame over to the firmware's "await" answering that it has it). The
// control channel's round trip is in both programs' samples alike. A request's samples go
// through no control channel: the firmware answers each frame it transmits with a frame from
// the bus, and the sample runs from handing the frame over to the answer in the program's
// hands. Printed per run as
//   QEMU-LATENCY program=NAME way=transmit|receive|request samples=N p50_us=X p99_us=Y
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace canalusb::qemu {

inline constexpr int LATENCY_SAMPLES = 200;

class LatencySamples {
public:
  LatencySamples() { samples_.reserve(LATENCY_SAMPLES); }

  // Times one sample; false (nothing kept) when it failed.
  template <class Sample> bool time(Sample sample) {
    const auto start = std::chrono::steady_clock::now();
    if (!sample()) {
      return false;
    }
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    return true;
  }

  void report(const char *program, const char *way) {
    if (samples_.empty()) {
      return;
    }
    std::sort(samples_.begin(), samples_.end());
    std::printf("QEMU-LATENCY program=%s way=%s samples=%zu p50_us=%.0f p99_us=%.0f\n", program,
                way, samples_.size(), at(0.50), at(0.99));
    std::fflush(stdout);
  }

private:
  double at(double quantile) const {
    const auto index = static_cast<size_t>(quantile * static_cast<double>(samples_.size() - 1));
    return samples_[index];
  }

  std::vector<double> samples_;
};

} // namespace canalusb::qemu
