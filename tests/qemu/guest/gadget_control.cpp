/*
 * Uses a new Unix stream connection for each command: it writes the line, collects the answer up
 * to its newline and closes, keeping no state between calls.
 */
#include "gadget_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control_protocol.h"

namespace canalusb::qemu {

std::string gadgetControl(const std::string &command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, CONTROL_SOCKET_PATH, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    // The text is taken before the close below, which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    return "error: control socket: " + why;
  }
  const std::string line = command + "\n";
  std::string answer;
  if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char c = 0;
    // End of file or a read error also ends the answer.
    while (::read(fd, &c, 1) == 1 && c != '\n') {
      answer.push_back(c);
    }
  }
  ::close(fd);
  return answer;
}

} // namespace canalusb::qemu
