// The adapters' firmware for the guest's usb-redir devices, run on the host next to QEMU:
//   canalusb_redir CONTROL_SOCKET SERIAL:DEVICE_ID:PRESENTATION:DEVICE_SOCKET...
// Each DEVICE_SOCKET is the chardev socket QEMU listens on for one usb-redir device
// (presentations.h names the presentations); CONTROL_SOCKET is the chardev of the guest's
// second serial port, which carries the tests' commands (common/control_commands.h: frames by
// count are supported, the FunctionFS firmware's pipe controls are not). Connects to every socket
// (waiting for QEMU to create them), prints "canalusb_redir: ready", and serves until QEMU closes
// the control socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/adapter_config.h"
#include "common/control_commands.h"
#include "redir_device.h"

namespace {

using namespace canalusb;
using namespace canalusb::qemu::redir;
using namespace std::chrono_literals;

constexpr auto SOCKET_WAIT = 60s; // QEMU under TCG may take a while to come up

int connectTo(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return -1;
}

template <class Try> bool retryUntilDeadline(Try attempt) {
  const auto deadline = std::chrono::steady_clock::now() + SOCKET_WAIT;
  while (!attempt()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
    fields.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  fields.push_back(text.substr(from));
  return fields;
}

// An await that the transmitted count has not reached yet: asked again after every round of
// the loop until it answers "ok" or its limit passes. The loop serves the devices meanwhile,
// and the next commands wait (the guest's relay sends one at a time).
struct DeferredAwait {
  std::string line;
  std::chrono::steady_clock::time_point deadline;
};

constexpr auto AWAIT_LIMIT = 60s;
constexpr int DEFERRED_LOOK_MS = 100; // how late a passed limit is noticed

bool isAwait(const std::string &line) {
  return line.rfind("await ", 0) == 0;
}

bool writeAnswer(int control, const std::string &line, const std::string &answer) {
  std::fprintf(stderr, "canalusb_redir: command '%s': %s\n", line.c_str(), answer.c_str());
  const std::string text = answer + "\n";
  return ::write(control, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Answers the complete command lines in pending until one is deferred; false when the control
// socket failed.
bool answerCommands(int control, std::string &pending,
                    const std::vector<qemu::ControlledAdapter *> &devices,
                    std::optional<DeferredAwait> &deferred) {
  for (size_t end = pending.find('\n'); !deferred && end != std::string::npos;
       end = pending.find('\n')) {
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    const std::string answer = qemu::runControlCommand(line, devices);
    if (isAwait(line) && answer != "ok") {
      deferred = DeferredAwait{line, std::chrono::steady_clock::now() + AWAIT_LIMIT};
    } else if (!writeAnswer(control, line, answer)) {
      return false;
    }
  }
  return true;
}

// Asks the deferred await again; answers it when it is done or its limit passed.
bool retryDeferred(int control, const std::vector<qemu::ControlledAdapter *> &devices,
                   std::optional<DeferredAwait> &deferred) {
  const std::string answer = qemu::runControlCommand(deferred->line, devices);
  if (answer != "ok" && std::chrono::steady_clock::now() < deferred->deadline) {
    return true;
  }
  const std::string line = deferred->line;
  deferred.reset();
  return writeAnswer(control, line, answer);
}

void serve(int control, const std::vector<RedirDevice *> &devices) {
  const std::vector<qemu::ControlledAdapter *> controlled(devices.begin(), devices.end());
  std::string pending;
  std::optional<DeferredAwait> deferred;
  for (;;) {
    std::vector<pollfd> watched{{control, POLLIN, 0}};
    std::vector<RedirDevice *> watchedDevices;
    for (RedirDevice *device : devices) {
      if (device->plugged()) {
        const short events = static_cast<short>(POLLIN | (device->hasOutput() ? POLLOUT : 0));
        watched.push_back({device->descriptor(), events, 0});
        watchedDevices.push_back(device);
      }
    }
    if (::poll(watched.data(), watched.size(), deferred ? DEFERRED_LOOK_MS : -1) < 0) {
      continue;
    }
    if (watched[0].revents != 0) {
      char chunk[512];
      const ssize_t got = ::read(control, chunk, sizeof chunk);
      if (got <= 0) {
        return;
      }
      pending.append(chunk, static_cast<size_t>(got));
    }
    if (!deferred && !answerCommands(control, pending, controlled, deferred)) {
      return;
    }
    for (size_t k = 0; k < watchedDevices.size(); ++k) {
      if ((watched[k + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        (void)watchedDevices[k]->receive();
      }
    }
    // Frames one device took may have reached the others: every device answers what it can.
    for (RedirDevice *device : devices) {
      device->flush();
    }
    if (deferred && (!retryDeferred(control, controlled, deferred) ||
                     (!deferred && !answerCommands(control, pending, controlled, deferred)))) {
      return;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: canalusb_redir CONTROL_SOCKET "
                         "SERIAL:DEVICE_ID:PRESENTATION:DEVICE_SOCKET...\n");
    return 2;
  }
  qemu::AdapterBus bus;
  std::vector<std::unique_ptr<RedirDevice>> owned;
  std::vector<RedirDevice *> devices;
  for (int i = 2; i < argc; ++i) {
    const std::vector<std::string> fields = split(argv[i], ':');
    std::optional<Presentation> presentation;
    if (fields.size() == 4 && !fields[0].empty()) {
      presentation = presentationNamed(fields[2], fields[0]);
    }
    if (!presentation) {
      std::fprintf(stderr, "canalusb_redir: '%s': not SERIAL:DEVICE_ID:PRESENTATION:SOCKET (%s)\n",
                   argv[i], presentationNames());
      return 2;
    }
    const auto deviceId = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 0));
    owned.push_back(std::make_unique<RedirDevice>(sim::makeAdapterConfig(fields[0], deviceId),
                                                  *presentation, fields[3], bus));
    devices.push_back(owned.back().get());
    bus.join(devices.back());
  }
  int control = -1;
  if (!retryUntilDeadline([&] { return (control = connectTo(argv[1])) >= 0; })) {
    std::fprintf(stderr, "canalusb_redir: %s: QEMU never listened\n", argv[1]);
    return 1;
  }
  for (RedirDevice *device : devices) {
    if (!retryUntilDeadline([&] { return device->plug(); })) {
      std::fprintf(stderr, "canalusb_redir: %s: QEMU never listened\n",
                   device->serialText().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "canalusb_redir: ready\n");
  serve(control, devices);
  ::close(control);
  std::fprintf(stderr, "canalusb_redir: QEMU went away\n");
  return 0;
}
