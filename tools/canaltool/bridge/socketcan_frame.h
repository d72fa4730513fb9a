// Conversion between CANAL messages and SocketCAN's classic can_frame, exact both ways or
// refused: a frame that one side cannot express is not altered to fit.
#pragma once

#include <linux/can.h>

#include "canalusb/canal.h"

namespace canaltool {

enum class FrameConversion {
  Converted,
  ErrorFrame,      // a SocketCAN error report, not a frame on the bus
  NotRepresentable // an id or length the other side has no encoding for
};

// Id and EFF/RTR flags, and the length: 0 to 8 as len, 9 to 15 as len 8 with len8_dlc
// (the DLC values above 8 that classic CAN allows). Bits 2 to 7 of the adapter's flags
// have no SocketCAN counterpart and are left behind. Refused: a standard id above 0x7FF,
// a length above 15.
FrameConversion toSocketCan(const canalMsg &message, can_frame &frame);

// The reverse; data bytes past the length are zero, timestamp 0. Refused: error frames,
// a length above 8, a standard id above 0x7FF.
FrameConversion fromSocketCan(const can_frame &frame, canalMsg &message);

} // namespace canaltool
