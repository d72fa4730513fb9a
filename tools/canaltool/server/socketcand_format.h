// The elements the server writes, as socketcand writes them.
//
// "< hi >" and "< ok >" go out bare: clients such as python-can compare what one read returns
// with them byte for byte. Every other element is followed by a newline, which also keeps
// python-can 4.1's reader whole: after the last complete element of a read it drops one
// byte, which is then the newline and not the '<' of the next frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "canalusb/canal.h"

namespace canaltool {

inline constexpr std::string_view GREETING = "< hi >";
inline constexpr std::string_view OK_REPLY = "< ok >";
// The longest frame element, for times before the year 2286.
inline constexpr size_t MAX_FRAME_ELEMENT_BYTES = 64;

// "< frame 123 1700000000.123456 11223344 >\n": the id in three hex digits (standard) or
// eight (extended), the time in seconds since the Unix epoch with six decimals, the data
// bytes as one hex string. A remote frame has an empty data field and then R with its
// length, "< frame 123 1700000000.123456  R4 >\n": a client that reads three fields
// (python-can) still takes it as a frame without data.
void appendFrameElement(std::string &out, const canalMsg &frame, int64_t epochMicros);
// "< echo >\n"
void appendEchoElement(std::string &out);
// "< error TEXT >\n"; '<' and '>' in text are replaced, so the element stays one element.
void appendErrorElement(std::string &out, std::string_view text);
// "< stat RBYTES RPACKETS TBYTES TPACKETS LOAD OVERRUNS BUSWARNINGS BUSOFF >\n": socketcand's
// four counters, then the bus load in percent of the bit rate (one decimal) and the adapter's
// error counters; a client that reads the four alone is unaffected.
struct BusFigures {
  double loadPercent = 0;
  uint32_t overruns = 0, busWarnings = 0, busOff = 0;
};
void appendStatElement(std::string &out, uint64_t receivedBytes, uint64_t receivedFrames,
                       uint64_t sentBytes, uint64_t sentFrames, const BusFigures &bus);

} // namespace canaltool
