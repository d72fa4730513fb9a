/*
 * Formats channel snapshots as lines of text, without touching the terminal or the channels. A
 * heading comes first, then for each channel a blank line, two lines of bus figures and a table of
 * ids sorted on a private copy of the rows. The same code serves the full screen and the plain
 * table: the view options decide whether changed bytes are marked by escape sequences or by stars.
 * The caller must cut the lines to the screen's width itself.
 */
#include "top/top_view.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace canaltool {
namespace {

constexpr const char *REVERSE = "\x1b[7m";
constexpr const char *NORMAL = "\x1b[0m";

const char *orderName(SortOrder order) {
  switch (order) {
  case SortOrder::Rate:
    return "rate";
  case SortOrder::Age:
    return "age";
  default:
    return "id";
  }
}

// The pattern may use up to two floating-point conversions; printf ignores a surplus argument.
// Results longer than 63 characters are cut.
std::string format(const char *pattern, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// The channel's bus figures, then its status and error counters.
std::pair<std::string, std::string> channelLines(const ChannelFigures &channel) {
  std::string bus = channel.name;
  // Load is a share of the bit rate, so without one a question mark is shown instead of a
  // percentage.
  if (channel.bitRate != 0) {
    bus += format("  %.0f kbit/s  load %5.1f %%", channel.bitRate / 1000.0, channel.loadPercent);
  } else {
    bus += "  load ? (no bit rate)";
  }
  bus += format("  in %.0f/s  out %.0f/s", channel.framesInPerSecond, channel.framesOutPerSecond);
  std::string status = "  status " + channel.status;
  if (channel.statisticsRead) {
    const canalStatistics &stats = channel.statistics;
    status += "  overruns " + std::to_string(stats.cntOverruns) + "  bus warnings " +
              std::to_string(stats.cntBusWarnings) + "  bus off " + std::to_string(stats.cntBusOff);
  }
  return {bus, status};
}

// In plain text the star after a changed byte takes the place of the next separator, so columns
// stay aligned. Three bytes 11 22 33 with only bit 1 of the change mask set give "[3] 11 22*33".
std::string dataText(const IdRow &row, bool ansi) {
  // Built piece by piece: GCC 12 warns falsely of overlapping copies in a + b + c here.
  std::string text = "[";
  text += std::to_string(row.length);
  text += "]";
  // A remote request carries a length but no data bytes, so only the length is shown.
  if (row.remote) {
    return text + " remote request";
  }
  for (unsigned i = 0; i < row.length; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", row.data[i]);
    // Bit i of the mask belongs to data byte i; the shift binds tighter than the bitwise and.
    const bool changed = (row.changed >> i & 1u) != 0;
    if (ansi) {
      text += std::string(" ") + (changed ? REVERSE : "") + byte + (changed ? NORMAL : "");
    } else {
      text += std::string(i == 0 || (row.changed >> (i - 1) & 1u) == 0 ? " " : "") + byte +
              (changed ? "*" : "");
    }
  }
  return text;
}

std::string rowLine(const IdRow &row, bool ansi) {
  char head[96];
  char period[16] = "-";
  // A negative period means there is none to show, and the dash stays.
  if (row.periodMillis >= 0) {
    std::snprintf(period, sizeof period, "%.1f", row.periodMillis);
  }
  // The id column is left as eight blanks here and filled in below, since its number of digits
  // depends on the frame type.
  std::snprintf(head, sizeof head, "  %-8s %10llu %8.1f %9s %7.1f  ", "",
                static_cast<unsigned long long>(row.count), row.rate, period, row.ageSeconds);
  char id[12];
  std::snprintf(id, sizeof id, row.extended ? "%08X" : "%03X", static_cast<unsigned>(row.id));
  std::string line = head;
  // Replaces exactly as many blanks as the id has digits, after the two-space margin, so the later
  // columns do not move: 3 for a standard id, 8 for an extended one.
  line.replace(2, std::string(id).size(), id);
  return line + dataText(row, ansi);
}

} // namespace

void sortRows(std::vector<IdRow> &rows, SortOrder order) {
  auto byId = [](const IdRow &a, const IdRow &b) {
    // Standard ids sort before extended ones, so 7FF comes before 00000001.
    return a.extended != b.extended ? !a.extended : a.id < b.id;
  };
  // The highest rate or the smallest age comes first. Equal values fall through to the id, which
  // keeps tied rows from swapping places between refreshes.
  std::stable_sort(rows.begin(), rows.end(), [&](const IdRow &a, const IdRow &b) {
    if (order == SortOrder::Rate && a.rate != b.rate) {
      return a.rate > b.rate;
    }
    if (order == SortOrder::Age && a.ageSeconds != b.ageSeconds) {
      return a.ageSeconds < b.ageSeconds;
    }
    return byId(a, b);
  });
}

std::vector<std::string> renderTop(const std::vector<ChannelFigures> &channels,
                                   const ViewOptions &options) {
  std::vector<std::string> lines;
  std::string heading = std::string("canaltool top  sorted by ") + orderName(options.order);
  if (options.keys) {
    heading += "  keys: i r a sort, f freeze, c clear, q quit";
  }
  if (options.frozen) {
    heading += "  [frozen]";
  }
  lines.push_back(heading);
  for (const ChannelFigures &channel : channels) {
    lines.emplace_back();
    // Two lines come back as a pair, bus figures first.
    const auto [bus, status] = channelLines(channel);
    lines.push_back(bus);
    lines.push_back(status);
    lines.push_back("  ID            COUNT   RATE/s PERIOD/ms   AGE/s  DATA");
    // Sorting a copy leaves the snapshot untouched, so a frozen view can be redrawn in another
    // order.
    std::vector<IdRow> rows = channel.rows;
    sortRows(rows, options.order);
    for (const IdRow &row : rows) {
      lines.push_back(rowLine(row, options.ansi));
    }
    // Tells the reader that the table is incomplete; the row is absent while every id fits.
    if (channel.untracked != 0) {
      lines.push_back("  (" + std::to_string(channel.untracked) + " frames of ids beyond the " +
                      std::to_string(IdTable::MAX_IDS) + " shown)");
    }
  }
  return lines;
}

} // namespace canaltool
