/*
 * Watches one or several channels at once and shows their figures until a key, Ctrl-C, the refresh
 * count or the shared stop flag ends the view. Every channel is opened before the first monitor
 * starts, and all monitors share that one flag. Depending on the terminal, the main thread then
 * runs either an interactive screen loop or a plain table loop, both of which collect figures from
 * the monitors and render them as lines. When the loop returns, the flag is set, the monitors are
 * joined and their results merged into the exit code.
 */
#include "top/top.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "common/error_report.h"
#include "common/interrupt_flag.h"
#include "top/channel_monitor.h"
#include "top/terminal.h"

namespace canaltool {
namespace {

constexpr unsigned KEY_WAIT_MS = 50;

// One time stamp serves every monitor, so the channels' figures refer to the same moment.
std::vector<ChannelFigures> collect(std::vector<std::unique_ptr<ChannelMonitor>> &monitors) {
  const double now = steadySeconds();
  std::vector<ChannelFigures> figures;
  for (auto &monitor : monitors) {
    figures.push_back(monitor->figures(now));
  }
  return figures;
}

// Full screen, keys read between refreshes.
void runScreen(std::vector<std::unique_ptr<ChannelMonitor>> &monitors, const TopOptions &options,
               const std::atomic<bool> &stop) {
  Terminal terminal;
  ViewOptions view{options.order, false, true, true};
  std::vector<ChannelFigures> shown;
  double next = steadySeconds();
  std::uint64_t refreshes = 0;
  while (!stop.load() && !interrupted()) {
    bool redraw = false;
    if (steadySeconds() >= next) {
      // Checked when a refresh falls due, so the last frame stays up for a full interval. With 2
      // refreshes, frames come at 0 and 1 interval, and the return at 2.
      if (options.refreshes != 0 && refreshes++ == options.refreshes) {
        return;
      }
      // A frozen view keeps its snapshot, except that the first one must still be taken.
      if (!view.frozen || shown.empty()) {
        shown = collect(monitors);
      }
      // Counted from the planned time, not from now, so drawing time does not stretch the
      // interval.
      next += options.interval;
      redraw = true;
    }
    // This wait also paces the loop: without it the thread would spin between refreshes.
    switch (terminal.readKey(KEY_WAIT_MS)) {
    case 'q':
    case 'Q':
      return;
    case 'i':
      view.order = SortOrder::Id;
      redraw = true;
      break;
    case 'r':
      view.order = SortOrder::Rate;
      redraw = true;
      break;
    case 'a':
      view.order = SortOrder::Age;
      redraw = true;
      break;
    case 'f':
    case ' ':
      view.frozen = !view.frozen;
      redraw = true;
      break;
    case 'c':
      for (auto &monitor : monitors) {
        monitor->clear();
      }
      // Collected at once, even when frozen, so the cleared figures are visible.
      shown = collect(monitors);
      redraw = true;
      break;
    default:
      break;
    }
    if (redraw) {
      terminal.draw(renderTop(shown, view));
    }
  }
}

// A table on stdout at every refresh, separated by a blank line.
void runTable(std::vector<std::unique_ptr<ChannelMonitor>> &monitors, const TopOptions &options,
              const std::atomic<bool> &stop) {
  const ViewOptions view{options.order, false, false, false};
  const auto intervalMs = static_cast<unsigned>(options.interval * 1000);
  for (std::uint64_t refreshes = 0; options.refreshes == 0 || refreshes < options.refreshes;
       ++refreshes) {
    // The wait comes first, so the first table already covers an interval of traffic, and an
    // interrupted wait prints no further table.
    if (!sleepUnlessInterrupted(intervalMs) || stop.load()) {
      return;
    }
    std::string text;
    for (const std::string &line : renderTop(collect(monitors), view)) {
      text += line + "\n";
    }
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

} // namespace

int top(ToolContext &context, const TopOptions &options) {
  std::vector<std::unique_ptr<ChannelMonitor>> monitors;
  // The conditional yields a temporary vector, which the range-for keeps alive for the whole loop.
  for (const std::string &params : options.channels.empty()
                                       ? std::vector<std::string>{context.options().params}
                                       : options.channels) {
    std::unique_ptr<ChannelSession> session = context.openChannel(params);
    if (!session) {
      // No monitor has been started yet, so there is nothing to stop or join here.
      return EXIT_RUNTIME_FAILURE;
    }
    monitors.push_back(std::make_unique<ChannelMonitor>(std::move(session), params));
  }
  std::atomic<bool> stop{false};
  for (auto &monitor : monitors) {
    monitor->start(stop);
  }
  const bool screen = Terminal::available();
  if (screen) {
    runScreen(monitors, options, stop);
  } else {
    runTable(monitors, options, stop);
  }
  // Must precede the joins: after q or the last refresh, nothing in the view loops has told the
  // monitors to end.
  stop.store(true);
  int result = EXIT_OK;
  for (auto &monitor : monitors) {
    // Each monitor is joined even after one has failed; the highest exit code wins.
    result = std::max(result, monitor->join());
  }
  if (result != EXIT_OK && screen) {
    // The failure was printed on the full screen, which is gone now.
    printError("top ended: a channel stopped receiving (is its adapter still there?)");
  }
  return result;
}

} // namespace canaltool
