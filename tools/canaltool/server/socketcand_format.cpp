/*
 * Appends the server's elements to the caller's string, which is not cleared, so that elements can
 * queue one behind the other. appendHex supplies the fixed-width digits that the data field relies
 * on, as its bytes have no separator.
 */
#include "server/socketcand_format.h"

#include <cstdio>

namespace canaltool {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

void appendHex(std::string &out, uint32_t value, int digits) {
  // The highest digit comes first: 0x123 with 3 digits takes the shifts 8, 4 and 0. Leading zeros
  // are kept.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(HEX[(value >> shift) & 0xF]);
  }
}

} // namespace

void appendFrameElement(std::string &out, const canalMsg &frame, int64_t epochMicros) {
  const bool extended = (frame.flags & CANAL_IDFLAG_EXTENDED) != 0;
  const bool remote = (frame.flags & CANAL_IDFLAG_RTR) != 0;
  out.append("< frame ");
  appendHex(out, extended ? frame.id & 0x1FFFFFFF : frame.id & 0x7FF, extended ? 8 : 3);
  // The remainder of a negative time would be negative too and put a minus sign after the decimal
  // point.
  if (epochMicros < 0) {
    epochMicros = 0;
  }
  char time[32];
  std::snprintf(time, sizeof time, " %lld.%06lld ", static_cast<long long>(epochMicros / 1000000),
                static_cast<long long>(epochMicros % 1000000));
  out.append(time);
  // A larger sizeData is cut to 8, which bounds the loop over data below.
  const unsigned length = frame.sizeData < 8 ? frame.sizeData : 8;
  if (remote) {
    out.append(" R"); // after an empty data field
    appendHex(out, length, 1);
  } else {
    for (unsigned i = 0; i < length; ++i) {
      appendHex(out, frame.data[i], 2);
    }
  }
  out.append(" >\n");
}

void appendEchoElement(std::string &out) {
  out.append("< echo >\n");
}

void appendErrorElement(std::string &out, std::string_view text) {
  out.append("< error ");
  for (const char c : text) {
    // A newline is replaced as well, because it ends the element's line: "a<b" goes out as "a_b".
    out.push_back(c == '<' || c == '>' || c == '\n' ? '_' : c);
  }
  out.append(" >\n");
}

void appendStatElement(std::string &out, uint64_t receivedBytes, uint64_t receivedFrames,
                       uint64_t sentBytes, uint64_t sentFrames, const BusFigures &bus) {
  char load[32];
  std::snprintf(load, sizeof load, "%.1f", bus.loadPercent);
  out.append("< stat " + std::to_string(receivedBytes) + " " + std::to_string(receivedFrames) +
             " " + std::to_string(sentBytes) + " " + std::to_string(sentFrames) + " " + load + " " +
             std::to_string(bus.overruns) + " " + std::to_string(bus.busWarnings) + " " +
             std::to_string(bus.busOff) + " >\n");
}

} // namespace canaltool
