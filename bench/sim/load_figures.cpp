// CPU cost figures: one channel at the bus limit, and many channels at a modest rate, each
// beside the same channels with no traffic at all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "figures.h"
#include "json_text.h"
#include "machine_baseline.h"
#include "paced_load.h"
#include "sim_rig.h"

namespace canalusb::bench {
namespace {

// Lets the workers of freshly opened channels reach their steady waits before measuring.
constexpr auto SETTLE = std::chrono::milliseconds(200);
// A full-speed adapter's delivery: a tick of one 1 ms USB frame, packets of three frames.
constexpr double USB_FRAME_SECONDS = 1e-3;
constexpr uint32_t FULL_PACKET_FRAMES = 3;
constexpr uint32_t WAKEUP_HANDOFFS = 20000;

// The object is returned by value so that callers can append fields of their own to the same row.
JsonObject costJson(const LoadCost &cost) {
  JsonObject json;
  // A run with no measured time divides by 1 instead of 0, while wall_s still shows the real
  // value. Otherwise 0.3 CPU seconds over 30 s of wall time come out as 1 percent.
  const double wall = cost.wallSeconds > 0 ? cost.wallSeconds : 1.0;
  json.add("wall_s", cost.wallSeconds)
      .add("cpu_percent", cost.cpuPercent())
      .add("injector_cpu_percent", 100.0 * cost.injectorCpuSeconds / wall)
      .add("sender_cpu_percent", 100.0 * cost.senderCpuSeconds / wall)
      .add("receiver_cpu_percent", 100.0 * cost.receiverCpuSeconds / wall)
      .add("cpu_us_per_frame", cost.cpuMicrosPerFrame())
      .add("frames_injected", cost.framesInjected)
      .add("frames_received", cost.framesReceived)
      .add("frames_sent", cost.framesSent)
      .add("frames_on_bus", cost.framesOnBus)
      .add("in_fps", static_cast<double>(cost.framesReceived) / wall)
      .add("out_fps", static_cast<double>(cost.framesOnBus) / wall)
      .add("empty_answers", cost.emptyAnswers)
      .add("context_switches_per_s", static_cast<double>(cost.contextSwitches) / wall);
  return json;
}

// Both ends are included; the result is empty when from is above to, which scalingFigure relies on
// for a repeated count.
std::vector<std::string> soloOpenStrings(int from, int to) {
  std::vector<std::string> strings;
  for (int index = from; index <= to; ++index) {
    strings.push_back(soloOpenString(index));
  }
  return strings;
}

// A handle of 0 marks a failed open. An empty list counts as all open.
bool allOpen(const std::vector<canalHandle> &handles) {
  return std::none_of(handles.begin(), handles.end(), [](canalHandle h) { return h == 0; });
}

} // namespace

int cpuFigure(const FigureOptions &options) {
  if (!useAdapters(1)) {
    std::fprintf(stderr, "cannot set up the simulated adapter\n");
    return 1;
  }
  const std::vector<canalHandle> handles = openAll(soloOpenStrings(1, 1));
  if (!allOpen(handles)) {
    std::fprintf(stderr, "cannot open the simulated adapter\n");
    closeAll(handles);
    return 1;
  }
  std::this_thread::sleep_for(SETTLE);
  // The idle figure is taken before any load has run on the channel.
  const double idle = idleCpuPercent(options.idleSeconds);
  const std::vector<std::string> serials{adapterSerial(1)};
  // At the default 9009 frames per second a 1 ms tick carries about nine frames, that is three
  // full packets.
  const LoadCost usbPaced = runPacedLoad(
      {handles, serials, options.rate, options.seconds, USB_FRAME_SECONDS, FULL_PACKET_FRAMES});
  // Same channel, rate and tick as the run above, but with the pacingOnly flag set and never
  // longer than 10 seconds: the default 30 is cut to 10.
  PacedLoad pacingOnly{handles,           serials,
                       options.rate,      std::min(options.seconds, 10.0),
                       USB_FRAME_SECONDS, FULL_PACKET_FRAMES};
  pacingOnly.pacingOnly = true;
  const LoadCost harness = runPacedLoad(pacingOnly);
  const double bareWakeups =
      pacedWakeupsCpuPercent(std::min(options.seconds, 10.0), USB_FRAME_SECONDS);
  // The same rate with one frame to a tick: at 9009 frames per second a tick lasts about 0.111 ms.
  // Set beside the run in full packets, it shows what handling frames singly costs.
  const LoadCost perFrame =
      runPacedLoad({handles, serials, options.rate, options.seconds, 1.0 / options.rate, 1});
  // The channels are closed before the result is put together, because wakeupCpuMicros is measured
  // during that step and should not share the process with open channels.
  closeAll(handles);

  JsonObject result;
  result.add("figure", std::string("cpu"))
      .add("rate_fps", options.rate)
      .add("seconds", options.seconds)
      .add("idle_s", options.idleSeconds)
      .add("idle_cpu_percent", idle)
      .add("wakeup_cpu_us", wakeupCpuMicros(WAKEUP_HANDOFFS))
      .addJson("usb_paced", costJson(usbPaced)
                                .add("tick_ms", 1e3 * USB_FRAME_SECONDS)
                                .add("frames_per_packet", uint64_t{FULL_PACKET_FRAMES})
                                .text())
      .addJson("pacing_only", costJson(harness).text())
      .add("bare_wakeups_cpu_percent", bareWakeups)
      .addJson("per_frame", costJson(perFrame)
                                .add("tick_ms", 1e3 / options.rate)
                                .add("frames_per_packet", uint64_t{1})
                                .text());
  return writeText(options.out, result.text()) ? 0 : 1;
}

int scalingFigure(const FigureOptions &options) {
  std::vector<int> counts = options.channels;
  // Channels are only ever added from one count to the next, so the counts must ascend. Sorting
  // also lets the first element stand for the range check and the last for the number of adapters
  // to set up.
  std::sort(counts.begin(), counts.end());
  if (counts.empty() || counts.front() < 1 || !useAdapters(counts.back())) {
    std::fprintf(stderr, "cannot set up the simulated adapters\n");
    return 1;
  }
  std::vector<canalHandle> handles;
  std::vector<std::string> serials;
  std::vector<std::string> rows;
  int status = 0;
  for (const int count : counts) {
    const int opened = static_cast<int>(handles.size());
    // Only the missing channels are opened: for 1, 8, 32 the steps open adapter 1, then 2 to 8,
    // then 9 to 32. A count given twice opens nothing and is simply measured again.
    const std::vector<canalHandle> added = openAll(soloOpenStrings(opened + 1, count));
    handles.insert(handles.end(), added.begin(), added.end());
    for (int index = opened + 1; index <= count; ++index) {
      serials.push_back(adapterSerial(index));
    }
    if (!allOpen(handles)) {
      std::fprintf(stderr, "cannot open %d simulated adapters\n", count);
      // The loop stops here, but the rows already measured are still written, and the status of 1
      // tells that the list is incomplete.
      status = 1;
      break;
    }
    std::this_thread::sleep_for(SETTLE);
    // Taken with every channel opened so far and no load running; from the second count on, it
    // follows the previous count's load.
    const double idle = idleCpuPercent(options.idleSeconds);
    const LoadCost cost = runPacedLoad(
        {handles, serials, options.rate, options.seconds, USB_FRAME_SECONDS, FULL_PACKET_FRAMES});
    JsonObject row = costJson(cost);
    row.add("channels", static_cast<uint64_t>(count)).add("idle_cpu_percent", idle);
    rows.push_back(row.text());
  }
  closeAll(handles);

  JsonObject result;
  result.add("figure", std::string("scaling"))
      .add("rate_fps_per_channel", options.rate)
      .add("tick_ms", 1e3 * USB_FRAME_SECONDS)
      .add("frames_per_packet", uint64_t{FULL_PACKET_FRAMES})
      .add("seconds", options.seconds)
      .add("idle_s", options.idleSeconds)
      .addJson("runs", jsonArray(rows));
  // A failed write gives 1 even when every run succeeded.
  return writeText(options.out, result.text()) ? status : 1;
}

} // namespace canalusb::bench
