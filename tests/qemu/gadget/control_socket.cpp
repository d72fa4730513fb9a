/*
 * Listens on a Unix socket and answers one command per connection. The caller opens the listener
 * first and then hands it to the serving loop, which never returns. Connections are taken one at a
 * time, so a command that waits holds up those behind it.
 */
#include "control_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/control_commands.h"

namespace canalusb::qemu {
namespace {

constexpr size_t MAX_LINE = 512;

std::string readLine(int connection) {
  std::string line;
  char c = 0;
  // Ends at a newline, the end of the stream, a read error or the length limit, whichever comes
  // first.
  while (line.size() < MAX_LINE && ::read(connection, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

} // namespace

int openControlSocket(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since the terminating zero needs a place.
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "canalusb_gadget: control socket path too long\n");
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The unlink below removes a socket file left by an earlier run, which would make bind fail.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::fprintf(stderr, "canalusb_gadget: control socket: %s\n", std::strerror(errno));
    if (listener >= 0) {
      ::close(listener);
    }
    return -1;
  }
  return listener;
}

void serveControlSocket(int listener, const std::vector<ControlledAdapter *> &adapters) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    const std::string answer = runControlCommand(readLine(connection), adapters) + "\n";
    (void)!::write(connection, answer.data(), answer.size());
    ::close(connection);
  }
}

} // namespace canalusb::qemu
