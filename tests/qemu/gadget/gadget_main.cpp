// The adapter's firmware in the test guest: one FunctionFS function per adapter, all on one
// bus.   canalusb_gadget SERIAL:DEVICE_ID:FUNCTIONFS_DIR...
// Prints "canalusb_gadget: ready" once every function has its descriptors (the UDCs can then
// be bound), and serves until the guest powers off.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/sim/adapter_config.h"
#include "gadget_adapter.h"
#include "gadget_bus.h"

namespace {

using namespace canalusb;

struct AdapterArgument {
  std::string serial;
  uint32_t deviceId = 0;
  std::string functionDir;
};

bool parse(const std::string &text, AdapterArgument *out) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos || first == 0) {
    return false;
  }
  out->serial = text.substr(0, first);
  out->deviceId = static_cast<uint32_t>(std::strtoul(text.substr(first + 1).c_str(), nullptr, 0));
  out->functionDir = text.substr(second + 1);
  return !out->functionDir.empty();
}

} // namespace

int main(int argc, char **argv) {
  std::vector<AdapterArgument> arguments;
  for (int i = 1; i < argc; ++i) {
    AdapterArgument argument;
    if (!parse(argv[i], &argument)) {
      std::fprintf(stderr, "usage: canalusb_gadget SERIAL:DEVICE_ID:FUNCTIONFS_DIR...\n");
      return 2;
    }
    arguments.push_back(argument);
  }
  if (arguments.empty()) {
    std::fprintf(stderr, "usage: canalusb_gadget SERIAL:DEVICE_ID:FUNCTIONFS_DIR...\n");
    return 2;
  }
  // Never destroyed: their threads serve until the guest powers off.
  auto *bus = new qemu::GadgetBus;
  std::vector<qemu::GadgetAdapter *> adapters;
  for (const AdapterArgument &argument : arguments) {
    adapters.push_back(new qemu::GadgetAdapter(
        sim::makeAdapterConfig(argument.serial, argument.deviceId), argument.functionDir, *bus));
    bus->join(adapters.back());
  }
  for (qemu::GadgetAdapter *adapter : adapters) {
    if (!adapter->start()) {
      return 1;
    }
  }
  std::printf("canalusb_gadget: ready\n");
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
