// How a redirected device presents itself to the guest: the descriptors of a device shape
// (tests/umockdev/emulated_descriptors.h, shared with the umockdev tests) and, for the
// look-alikes that must not be taken for adapters, one flaw in what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "emulated_descriptors.h"

namespace canalusb::qemu::redir {

using umockdev_test::Bytes;

enum class Flaw {
  none,
  bosStalls,         // USB 2.01, but GET_DESCRIPTOR(BOS) is stalled
  setTruncated,      // the descriptor set ends halfway through its registry property
  propertyPastSet,   // the property's wLength runs past the end of the set
  valuePastProperty, // the property's value length runs past the end of the property
};

struct Presentation {
  umockdev_test::DeviceShape shape;
  Flaw flaw = Flaw::none;
};

// The presentation called name (see presentationNames), with this serial string (which
// "adapter-without-serial" leaves out); nullopt when the name is unknown.
std::optional<Presentation> presentationNamed(const std::string &name, const std::string &serial);
const char *presentationNames();

// The answer to GET_DESCRIPTOR(type, index); nullopt: the request is stalled.
std::optional<Bytes> descriptorFor(const Presentation &presentation, uint8_t type, uint8_t index);
// The answer to the vendor request the BOS descriptor names; nullopt: stalled.
std::optional<Bytes> descriptorSetFor(const Presentation &presentation);

} // namespace canalusb::qemu::redir
