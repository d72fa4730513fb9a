/*
 * Translates single frames between the two layouts, with no state between calls. Each direction
 * checks the id and length before it writes the output, so a refused frame leaves the caller's
 * object untouched.
 */
#include "bridge/socketcan_frame.h"

#include <algorithm>
#include <cstring>

namespace canaltool {
namespace {

constexpr uint8_t CLASSIC_MAX_LENGTH = 8;
constexpr uint8_t MAX_DLC = 15;

} // namespace

FrameConversion toSocketCan(const canalMsg &message, can_frame &frame) {
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  if ((!extended && message.id > CAN_SFF_MASK) || (extended && message.id > CAN_EFF_MASK) ||
      message.sizeData > MAX_DLC) {
    return FrameConversion::NotRepresentable;
  }
  frame = can_frame{};
  frame.can_id = message.id;
  if (extended) {
    frame.can_id |= CAN_EFF_FLAG;
  }
  if ((message.flags & CANAL_IDFLAG_RTR) != 0) {
    frame.can_id |= CAN_RTR_FLAG;
  }
  frame.len = std::min(message.sizeData, CLASSIC_MAX_LENGTH);
  // A length of 12 becomes len 8 with len8_dlc 12, and eight data bytes are copied.
  if (message.sizeData > CLASSIC_MAX_LENGTH) {
    frame.len8_dlc = message.sizeData;
  }
  // A remote frame keeps its length but carries no data, so its data bytes stay zero.
  if ((message.flags & CANAL_IDFLAG_RTR) == 0) {
    std::memcpy(frame.data, message.data, frame.len);
  }
  return FrameConversion::Converted;
}

FrameConversion fromSocketCan(const can_frame &frame, canalMsg &message) {
  if ((frame.can_id & CAN_ERR_FLAG) != 0) {
    return FrameConversion::ErrorFrame;
  }
  const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  const uint32_t id = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  // Id bits above the standard range are refused, not cut off: 0x800 without the extended flag
  // would otherwise become id 0.
  if ((!extended && (frame.can_id & CAN_EFF_MASK) != id) || frame.len > CLASSIC_MAX_LENGTH) {
    return FrameConversion::NotRepresentable;
  }
  const bool remote = (frame.can_id & CAN_RTR_FLAG) != 0;
  message = canalMsg{};
  message.id = id;
  message.flags = (extended ? CANAL_IDFLAG_EXTENDED : 0) | (remote ? CANAL_IDFLAG_RTR : 0);
  message.sizeData = frame.len;
  // The raw code counts just beside a len of 8 and from 9 to 15; otherwise len stands.
  if (frame.len == CLASSIC_MAX_LENGTH && frame.len8_dlc > CLASSIC_MAX_LENGTH &&
      frame.len8_dlc <= MAX_DLC) {
    message.sizeData = frame.len8_dlc;
  }
  if (!remote) {
    std::memcpy(message.data, frame.data, frame.len);
  }
  return FrameConversion::Converted;
}

} // namespace canaltool
