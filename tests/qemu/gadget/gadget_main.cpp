// The adapter's firmware in the test guest: one FunctionFS function per adapter, all on one
// bus, and the control socket (control_protocol.h).
//   canalusb_gadget SERIAL:DEVICE_ID:FUNCTIONFS_DIR:CONFIGFS_GADGET_DIR...
// Prints "canalusb_gadget: ready" once every function has its descriptors (the UDCs can then
// be bound), and serves until the guest powers off.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/sim/adapter_config.h"
#include "control_protocol.h"
#include "control_socket.h"
#include "gadget_adapter.h"

namespace {

using namespace canalusb;

struct AdapterArgument {
  std::string serial;
  uint32_t deviceId = 0;
  std::string functionDir;
  std::string gadgetDir;
};

constexpr const char *USAGE =
    "usage: canalusb_gadget SERIAL:DEVICE_ID:FUNCTIONFS_DIR:CONFIGFS_GADGET_DIR...\n";

bool parse(const std::string &text, AdapterArgument *out) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', from)) {
    fields.push_back(text.substr(from, colon - from));
    from = colon + 1;
  }
  fields.push_back(text.substr(from));
  if (fields.size() != 4 || fields[0].empty() || fields[2].empty() || fields[3].empty()) {
    return false;
  }
  out->serial = fields[0];
  out->deviceId = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 0));
  out->functionDir = fields[2];
  out->gadgetDir = fields[3];
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<AdapterArgument> arguments;
  for (int i = 1; i < argc; ++i) {
    AdapterArgument argument;
    if (!parse(argv[i], &argument)) {
      std::fputs(USAGE, stderr);
      return 2;
    }
    arguments.push_back(argument);
  }
  if (arguments.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  // Never destroyed: their threads serve until the guest powers off.
  auto *bus = new qemu::AdapterBus;
  std::vector<qemu::GadgetAdapter *> adapters;
  for (const AdapterArgument &argument : arguments) {
    adapters.push_back(
        new qemu::GadgetAdapter(sim::makeAdapterConfig(argument.serial, argument.deviceId),
                                argument.functionDir, argument.gadgetDir, *bus));
    bus->join(adapters.back());
  }
  std::vector<qemu::ControlledAdapter *> controlled;
  for (qemu::GadgetAdapter *adapter : adapters) {
    if (!adapter->start()) {
      return 1;
    }
    controlled.push_back(adapter);
  }
  const int control = qemu::openControlSocket(qemu::CONTROL_SOCKET_PATH);
  if (control < 0) {
    return 1;
  }
  std::printf("canalusb_gadget: ready\n");
  std::fflush(stdout);
  qemu::serveControlSocket(control, controlled);
}
