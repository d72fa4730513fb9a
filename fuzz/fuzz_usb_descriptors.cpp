// The descriptor parsers of the libusb backend on arbitrary bytes: a device's BOS descriptor
// and its Microsoft OS 2.0 descriptor set are untrusted input read before it is opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "backends/libusb/ms_os20_descriptors.h"
#include "usb/usb_platform.h"

using namespace canalusb::libusb_backend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read past the input is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> input(bytes);
  if (const auto total = bosTotalLength(input); total && *total < BOS_HEADER_LENGTH) {
    std::abort(); // a total length shorter than the header cannot be announced
  }
  if (const auto request = findDescriptorSetRequest(input); request && request->totalLength == 0) {
    std::abort(); // a set of no bytes cannot be requested
  }
  (void)descriptorSetNamesInterfaceClass(input, canalusb::ADAPTER_CLASS_GUID_TEXT);
  return 0;
}
