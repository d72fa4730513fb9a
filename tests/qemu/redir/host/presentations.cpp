/*
 * Turns a presentation name into a device shape plus one flaw, and answers descriptor requests
 * from that pair. The shared umockdev_test builders produce the bytes, and a flaw either stalls
 * the answer or damages the finished descriptor set. Answers are built anew for each request, so
 * nothing has to be kept in step with the shape.
 */
#include "presentations.h"

namespace canalusb::qemu::redir {
namespace {

constexpr uint8_t DESCRIPTOR_DEVICE = 0x01;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 0x02;
constexpr uint8_t DESCRIPTOR_STRING = 0x03;
constexpr uint8_t DESCRIPTOR_BOS = 0x0F;
// In the set: header (10 bytes) and compatible id (20), then the registry property, whose
// wLength is its first field and whose value length follows its name.
constexpr size_t PROPERTY_OFFSET = 30;
// Three 16-bit fields come before it in the property, and the name itself starts right after it,
// at offset 8.
constexpr size_t PROPERTY_NAME_LENGTH_OFFSET = 6;
constexpr uint16_t LIE = 16; // bytes more than there are

struct Named {
  const char *name;
  const char *guidProperty;
  const char *interfaceGuid;
  Flaw flaw;
  bool serialString = true; // false: the device descriptor names no serial string
};

constexpr const char *OTHER_GUID = "{00000000-1111-2222-3333-444444444444}";

// presentationNames repeats these names by hand, so a new row needs an entry there too. An empty
// guidProperty means the device has no descriptor set to offer.
constexpr Named PRESENTATIONS[] = {
    {"adapter", "DeviceInterfaceGUIDs", umockdev_test::ADAPTER_CLASS_GUID, Flaw::none},
    {"adapter-single-guid", "DeviceInterfaceGUID", umockdev_test::ADAPTER_CLASS_GUID, Flaw::none},
    {"adapter-without-serial", "DeviceInterfaceGUIDs", umockdev_test::ADAPTER_CLASS_GUID,
     Flaw::none, false},
    {"other-guid", "DeviceInterfaceGUIDs", OTHER_GUID, Flaw::none},
    {"bos-without-set", "", umockdev_test::ADAPTER_CLASS_GUID, Flaw::none},
    {"no-bos", "DeviceInterfaceGUIDs", umockdev_test::ADAPTER_CLASS_GUID, Flaw::bosStalls},
    {"truncated-set", "DeviceInterfaceGUIDs", umockdev_test::ADAPTER_CLASS_GUID,
     Flaw::setTruncated},
    {"property-past-set", "DeviceInterfaceGUIDs", umockdev_test::ADAPTER_CLASS_GUID,
     Flaw::propertyPastSet},
    {"value-past-property", "DeviceInterfaceGUIDs", umockdev_test::ADAPTER_CLASS_GUID,
     Flaw::valuePastProperty},
};

// Low byte first, as USB descriptors store numbers; the caller makes sure that at + 1 is inside
// the bytes.
uint16_t le16(const Bytes &bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The carry reaches the high byte: F8 00 (248) plus 16 becomes 08 01 (264).
void addTo16(Bytes &bytes, size_t at, uint16_t more) {
  const uint16_t value = static_cast<uint16_t>(le16(bytes, at) + more);
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

} // namespace

std::optional<Presentation> presentationNamed(const std::string &name, const std::string &serial) {
  for (const Named &named : PRESENTATIONS) {
    if (name == named.name) {
      Presentation presentation;
      if (named.serialString) {
        // Each char is widened to one UTF-16 unit without decoding, which is right for ASCII
        // serials only.
        presentation.shape.serial = std::u16string(serial.begin(), serial.end());
      } else {
        presentation.shape.serial.reset();
      }
      presentation.shape.guidProperty = named.guidProperty;
      presentation.shape.interfaceGuid = named.interfaceGuid;
      presentation.flaw = named.flaw;
      return presentation;
    }
  }
  return std::nullopt;
}

const char *presentationNames() {
  return "adapter, adapter-single-guid, adapter-without-serial, other-guid, bos-without-set, "
         "no-bos, truncated-set, "
         "property-past-set, value-past-property";
}

std::optional<Bytes> descriptorFor(const Presentation &presentation, uint8_t type, uint8_t index) {
  switch (type) {
  case DESCRIPTOR_DEVICE:
    return umockdev_test::deviceDescriptor(presentation.shape);
  case DESCRIPTOR_CONFIGURATION:
    return umockdev_test::configurationDescriptor(presentation.shape);
  case DESCRIPTOR_STRING:
    return umockdev_test::stringDescriptor(presentation.shape, index);
  case DESCRIPTOR_BOS:
    if (presentation.flaw == Flaw::bosStalls) {
      return std::nullopt;
    }
    return umockdev_test::bosDescriptor(presentation.shape);
  default:
    return std::nullopt;
  }
}

std::optional<Bytes> descriptorSetFor(const Presentation &presentation) {
  // Stalled as well when the BOS is, so such a device gives away its set by neither route.
  if (presentation.shape.guidProperty.empty() || presentation.flaw == Flaw::bosStalls) {
    return std::nullopt;
  }
  Bytes set = umockdev_test::msOs20DescriptorSet(presentation.shape);
  switch (presentation.flaw) {
  case Flaw::setTruncated:
    // Keeps everything before the property and half of the property: a set of 162 bytes would
    // shrink to 30 + 132 / 2 = 96. The lengths written inside still describe the whole set.
    set.resize(PROPERTY_OFFSET + (set.size() - PROPERTY_OFFSET) / 2);
    break;
  case Flaw::propertyPastSet:
    addTo16(set, PROPERTY_OFFSET, LIE);
    break;
  case Flaw::valuePastProperty: {
    // The value length sits behind a name of variable size, so it is found through the name
    // length: with a 42-byte name it is at 30 + 8 + 42 = 80.
    const size_t nameLength = le16(set, PROPERTY_OFFSET + PROPERTY_NAME_LENGTH_OFFSET);
    addTo16(set, PROPERTY_OFFSET + 8 + nameLength, LIE);
    break;
  }
  default:
    break;
  }
  return set;
}

} // namespace canalusb::qemu::redir
