// In the guest: the firmware control socket's end for adapters that live on the host. Each
// command line that arrives on the socket (gadget/control_protocol.h) goes out on the serial
// port that QEMU connects to canalusb_redir, and the answer line comes back the same way, so
// the tests reach the firmware as they do the FunctionFS gadget.
//   canalusb_redir_relay SERIAL_DEVICE
// Once the socket listens it prints "canalusb_redir_relay: ready" and goes on in the
// background, serving until the guest powers off.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "control_protocol.h"

namespace {

constexpr int ANSWER_WAIT_MS = 10000;

// One line from fd without its newline; false on end of file, an error or waitMs passing
// without a byte (-1: no limit).
bool readLine(int fd, std::string *line, int waitMs) {
  line->clear();
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, waitMs) <= 0) {
      return false;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) {
      return false;
    }
    if (c == '\n') {
      return true;
    }
    line->push_back(c);
  }
}

bool writeLine(int fd, const std::string &line) {
  const std::string text = line + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int openSerial(const char *path) {
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (fd < 0 || ::tcgetattr(fd, &mode) != 0) {
    std::fprintf(stderr, "canalusb_redir_relay: %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  ::cfmakeraw(&mode);
  ::cfsetspeed(&mode, B115200);
  ::tcsetattr(fd, TCSANOW, &mode);
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

int listenAt(const char *path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  ::unlink(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "canalusb_redir_relay: %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return fd;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: canalusb_redir_relay SERIAL_DEVICE\n");
    return 2;
  }
  const int serial = openSerial(argv[1]);
  const int listener = listenAt(canalusb::qemu::CONTROL_SOCKET_PATH);
  if (serial < 0 || listener < 0) {
    return 1;
  }
  std::printf("canalusb_redir_relay: ready\n");
  std::fflush(stdout);
  if (const pid_t child = ::fork(); child != 0) {
    return child > 0 ? 0 : 1;
  }
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::string command;
    std::string answer;
    if (readLine(client, &command, ANSWER_WAIT_MS)) {
      if (!writeLine(serial, command) || !readLine(serial, &answer, ANSWER_WAIT_MS)) {
        answer = "error: canalusb_redir did not answer";
      }
      (void)writeLine(client, answer);
    }
    ::close(client);
  }
}
