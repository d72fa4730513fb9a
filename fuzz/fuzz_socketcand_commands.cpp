// Arbitrary bytes as what a socketcand client writes to canaltool serve: split into elements
// in chunks of varying size, each element read as a command. Whatever is accepted must be a
// frame the server can send and write back within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "server/socketcand_command.h"
#include "server/socketcand_element_reader.h"
#include "server/socketcand_format.h"

namespace {

using namespace canaltool;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkAccepted(const Command &command) {
  const canalMsg &frame = command.frame;
  require(frame.sizeData <= 8);
  require((frame.flags & ~(CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR)) == 0);
  require(frame.id <= ((frame.flags & CANAL_IDFLAG_EXTENDED) != 0 ? 0x1FFFFFFFu : 0x7FFu));
  require(command.kind != CommandKind::Add || command.intervalMicros != 0);
  if (command.kind == CommandKind::Open) {
    require(isValidBusName(command.busName));
  }
  // The latest time the element bound holds for: 9999999999.999999 s.
  std::string element;
  appendFrameElement(element, frame, 9999999999999999);
  require(element.size() <= MAX_FRAME_ELEMENT_BYTES);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the chunk size, so elements are split at every place.
  const size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  ElementReader reader;
  std::vector<ClientElement> elements;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    elements.clear();
    reader.feed(bytes.substr(at, chunk), elements);
    for (const ClientElement &element : elements) {
      require(element.text.size() <= ElementReader::MAX_ELEMENT_BYTES);
      if (element.kind != ClientElement::Kind::Complete) {
        continue;
      }
      const CommandParse parse = parseCommand(element.text);
      require(parse.ok == parse.error.empty());
      if (parse.ok) {
        checkAccepted(parse.command);
      } else {
        require(parse.error.find_first_of("<>") == std::string::npos);
      }
    }
  }
  return 0;
}
