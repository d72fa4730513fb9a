// The pieces of the pcapng file format canaltool writes and reads.
#pragma once

#include <cstdint>

namespace canaltool::pcapng {

constexpr std::uint32_t SECTION_HEADER_BLOCK = 0x0A0D0D0Au;
constexpr std::uint32_t INTERFACE_DESCRIPTION_BLOCK = 1;
constexpr std::uint32_t ENHANCED_PACKET_BLOCK = 6;
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4Du;
constexpr std::uint32_t BYTE_ORDER_MAGIC_SWAPPED = 0x4D3C2B1Au;

constexpr std::uint16_t LINKTYPE_CAN_SOCKETCAN = 227;

constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t OPT_SHB_USERAPPL = 4;
constexpr std::uint16_t OPT_IF_NAME = 2;
constexpr std::uint16_t OPT_IF_TSRESOL = 9;
constexpr std::uint16_t OPT_IF_TSOFFSET = 14;
constexpr std::uint8_t TSRESOL_MICROSECONDS = 6;

// Block type, total length; and the total length again after the body.
constexpr std::uint32_t BLOCK_FRAME_SIZE = 12;

} // namespace canaltool::pcapng
