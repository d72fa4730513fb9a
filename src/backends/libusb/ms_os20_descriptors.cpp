/*
 * Walks two chains of length-prefixed descriptors to learn whether a device names a given
 * device-interface class. findDescriptorSetRequest searches a BOS descriptor for the vendor
 * request that returns the descriptor set; once the caller has fetched the set,
 * descriptorSetNamesInterfaceClass searches it for a registry property holding the GUID. The code
 * keeps no state and does no transfers itself. Both walks step by the length stored in the current
 * element, so that length is checked before it is used.
 */
#include "backends/libusb/ms_os20_descriptors.h"

#include <cstring>

namespace canalusb::libusb_backend {
namespace {

constexpr uint8_t DEVICE_CAPABILITY_TYPE = 0x10;
constexpr uint8_t PLATFORM_CAPABILITY = 0x05;
// {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F} in its byte order on the wire.
constexpr uint8_t MS_OS_20_PLATFORM_UUID[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                                0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
// Platform capability: bLength, bDescriptorType, bDevCapabilityType, bReserved, UUID.
constexpr size_t PLATFORM_CAPABILITY_HEADER = 20;
// Descriptor set information: dwWindowsVersion, wMSOSDescriptorSetTotalLength,
// bMS_VendorCode, bAltEnumCode.
constexpr size_t SET_INFORMATION_LENGTH = 8;

constexpr uint16_t SET_HEADER = 0x00;
constexpr uint16_t SUBSET_HEADER_FUNCTION = 0x02;
constexpr uint16_t FEATURE_REG_PROPERTY = 0x04;
constexpr size_t SET_DESCRIPTOR_HEADER = 4; // wLength, wDescriptorType
constexpr size_t FUNCTION_SUBSET_LENGTH = 8;

constexpr uint16_t REG_SZ = 1;
constexpr uint16_t REG_EXPAND_SZ = 2;
constexpr uint16_t REG_MULTI_SZ = 7;

uint16_t le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// The bytes are widened before shifting: as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

char lowerAscii(char16_t unit) {
  if (unit >= u'A' && unit <= u'Z') {
    return static_cast<char>(unit - u'A' + 'a');
  }
  // Units beyond ASCII become 0x7F instead of being cut to their low byte, or U+0161 would turn
  // into 0x61 and match 'a'.
  return unit < 0x80 ? static_cast<char>(unit) : '\x7F';
}

// Compares UTF-16LE bytes with ASCII text, ignoring case.
bool utf16EqualsIgnoringCase(std::span<const uint8_t> utf16, std::string_view ascii) {
  // Equal sizes also keep the two-byte reads below within utf16.
  if (utf16.size() != ascii.size() * 2) {
    return false;
  }
  for (size_t i = 0; i < ascii.size(); ++i) {
    const char16_t unit = static_cast<char16_t>(le16(&utf16[2 * i]));
    const char expected =
        ascii[i] >= 'A' && ascii[i] <= 'Z' ? static_cast<char>(ascii[i] + 32) : ascii[i];
    if (lowerAscii(unit) != expected) {
      return false;
    }
  }
  return true;
}

// A registry text without its terminating zero units.
std::span<const uint8_t> withoutTerminators(std::span<const uint8_t> utf16) {
  // Clearing the lowest bit drops an odd last byte, so 7 bytes are treated as 3 units.
  size_t length = utf16.size() & ~static_cast<size_t>(1);
  while (length >= 2 && utf16[length - 2] == 0 && utf16[length - 1] == 0) {
    length -= 2;
  }
  return utf16.first(length);
}

// True when one of the zero-separated strings of a REG_SZ or REG_MULTI_SZ value is guidText.
bool valueNamesGuid(std::span<const uint8_t> value, std::string_view guidText) {
  size_t start = 0;
  const size_t end = value.size() & ~static_cast<size_t>(1);
  for (size_t i = 0; i <= end; i += 2) {
    // The end of the value closes a string just as a zero unit does, so a last string without a
    // terminator still counts. It is tested first because value[i] does not exist there.
    if (i == end || (value[i] == 0 && value[i + 1] == 0)) {
      // Empty strings are passed over, such as the one that closes a REG_MULTI_SZ list.
      if (i > start && utf16EqualsIgnoringCase(value.subspan(start, i - start), guidText)) {
        return true;
      }
      start = i + 2;
    }
  }
  return false;
}

// A FEATURE_REG_PROPERTY descriptor (its full bytes) naming guidText as the interface class.
bool propertyNamesGuid(std::span<const uint8_t> d, std::string_view guidText) {
  // wLength, wDescriptorType, wPropertyDataType, wPropertyNameLength, name,
  // wPropertyDataLength, data.
  if (d.size() < 8) {
    return false;
  }
  const uint16_t dataType = le16(&d[4]);
  const size_t nameLength = le16(&d[6]);
  // The name and the two-byte data length behind it must both fit before that length is read. The
  // sum is done in size_t, where a 16-bit length cannot overflow it.
  if (8 + nameLength + 2 > d.size()) {
    return false;
  }
  // The announced name length may include the terminating zero, which would spoil the exact size
  // comparison below.
  const std::span<const uint8_t> name = withoutTerminators(d.subspan(8, nameLength));
  const size_t dataLength = le16(&d[8 + nameLength]);
  const size_t dataOffset = 8 + nameLength + 2;
  if (dataOffset + dataLength > d.size()) {
    return false;
  }
  const std::span<const uint8_t> data = d.subspan(dataOffset, dataLength);
  const bool single = utf16EqualsIgnoringCase(name, "DeviceInterfaceGUID");
  const bool multiple = utf16EqualsIgnoringCase(name, "DeviceInterfaceGUIDs");
  if (!single && !multiple) {
    return false;
  }
  // The type is not tied to the name: either property name is accepted with each of the three text
  // types, since valueNamesGuid splits them all alike.
  if (dataType != REG_SZ && dataType != REG_EXPAND_SZ && dataType != REG_MULTI_SZ) {
    return false;
  }
  return valueNamesGuid(data, guidText);
}

} // namespace

// The first five bytes are enough, so a caller can learn the full size before reading the rest.
// The total is not compared with header.size().
std::optional<uint16_t> bosTotalLength(std::span<const uint8_t> header) {
  if (header.size() < BOS_HEADER_LENGTH || header[0] < BOS_HEADER_LENGTH ||
      header[1] != USB_DESCRIPTOR_TYPE_BOS) {
    return std::nullopt;
  }
  const uint16_t total = le16(&header[2]);
  if (total < BOS_HEADER_LENGTH) {
    return std::nullopt;
  }
  return total;
}

std::optional<DescriptorSetRequest> findDescriptorSetRequest(std::span<const uint8_t> bos) {
  const std::optional<uint16_t> total = bosTotalLength(bos);
  if (!total) {
    return std::nullopt;
  }
  // The walk stops at the smaller of the announced and the actual size: with 57 bytes announced
  // and 40 present, it ends at 40.
  const size_t end = *total < bos.size() ? *total : bos.size();
  std::optional<DescriptorSetRequest> best;
  uint32_t bestVersion = 0;
  // The first capability follows the BOS header, whose own length byte bosTotalLength has found to
  // be at least 5.
  size_t offset = bos[0];
  while (offset + 3 <= end) {
    const size_t length = bos[offset];
    if (length < 3 || offset + length > end) {
      break; // a zero or overlong length would loop or read past the descriptor
    }
    const uint8_t *cap = &bos[offset];
    if (cap[1] == DEVICE_CAPABILITY_TYPE && cap[2] == PLATFORM_CAPABILITY &&
        length >= PLATFORM_CAPABILITY_HEADER &&
        std::memcmp(cap + 4, MS_OS_20_PLATFORM_UUID, sizeof MS_OS_20_PLATFORM_UUID) == 0) {
      // The capability data may list several sets, one per Windows version.
      for (size_t info = PLATFORM_CAPABILITY_HEADER; info + SET_INFORMATION_LENGTH <= length;
           info += SET_INFORMATION_LENGTH) {
        const uint32_t version = le32(cap + info);
        const uint16_t setLength = le16(cap + info + 4);
        // A set of fewer than 10 bytes could not hold the header that
        // descriptorSetNamesInterfaceClass requires. Of entries with equal versions the later one
        // wins, as only a lower version is skipped.
        if (setLength < 10 || (best && version < bestVersion)) {
          continue;
        }
        best = DescriptorSetRequest{cap[info + 6], setLength};
        bestVersion = version;
      }
    }
    offset += length;
  }
  return best;
}

bool descriptorSetNamesInterfaceClass(std::span<const uint8_t> set, std::string_view guidText) {
  if (set.size() < 10 || le16(&set[0]) != 10 || le16(&set[2]) != SET_HEADER) {
    return false;
  }
  const size_t announced = le16(&set[8]);
  const size_t end = announced < set.size() ? announced : set.size();
  // The walk begins at the set header itself, which matches neither branch below and is stepped
  // over by its 10 bytes.
  size_t offset = 0;
  size_t functionEnd = 0; // end of the function subset being walked, 0 outside any
  bool functionIsInterface0 = true;
  while (offset + SET_DESCRIPTOR_HEADER <= end) {
    const size_t length = le16(&set[offset]);
    const uint16_t type = le16(&set[offset + 2]);
    if (length < SET_DESCRIPTOR_HEADER || offset + length > end) {
      return false;
    }
    // Past the end of a function subset, properties count for the whole device again until another
    // function header comes.
    if (offset >= functionEnd) {
      functionEnd = 0;
      functionIsInterface0 = true;
    }
    if (type == SUBSET_HEADER_FUNCTION && length >= FUNCTION_SUBSET_LENGTH) {
      const size_t subsetLength = le16(&set[offset + 6]);
      // The larger of the two lengths is taken so that the subset covers at least its own header.
      // A header at offset 10 with a subset length of 160 gives an end of 170, and the features
      // from there up to 170 belong to that function.
      functionEnd = offset + (subsetLength > length ? subsetLength : length);
      functionIsInterface0 = set[offset + 4] == 0;
    } else if (type == FEATURE_REG_PROPERTY && functionIsInterface0 &&
               propertyNamesGuid(set.subspan(offset, length), guidText)) {
      return true;
    }
    // A subset header is stepped over by its own length, not by that of its subset, so this same
    // loop visits the features nested inside.
    offset += length;
  }
  return false;
}

} // namespace canalusb::libusb_backend
