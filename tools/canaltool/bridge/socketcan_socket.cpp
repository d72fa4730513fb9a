#include "bridge/socketcan_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/can/raw.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace canaltool {
namespace {

// A full transmit queue (ENOBUFS) raises no POLLOUT wake-up: retry after this pause.
constexpr auto QUEUE_FULL_PAUSE = std::chrono::milliseconds(1);
// About a second of a saturated bus (a queued frame costs the buffer about 1 KiB).
constexpr int RECEIVE_BUFFER_BYTES = 8 << 20;

std::string failure(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool SocketCanSocket::open(unsigned interfaceIndex, const std::string &name, std::string &error) {
  close();
  fd_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd_ < 0) {
    error = failure("cannot open a CAN_RAW socket (is the can-raw module loaded?)");
    return false;
  }
  // The defaults, stated because the bridge's freedom from echoes rests on them.
  const int off = 0;
  const can_err_mask_t noErrors = 0;
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(interfaceIndex);
  // Room for bursts the adapter cannot take at once: the kernel drops what overflows.
  // Beyond the system's limit only with CAP_NET_ADMIN; the default limit otherwise.
  const int receiveBuffer = RECEIVE_BUFFER_BYTES;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0) {
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) != 0 ||
      setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &noErrors, sizeof noErrors) != 0) {
    error = failure("cannot configure the CAN_RAW socket");
  } else if (bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    error = failure(("cannot bind to " + name + " (is it a CAN interface?)").c_str());
  } else {
    return true;
  }
  close();
  return false;
}

void SocketCanSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SocketWait SocketCanSocket::receive(can_frame &frame, int timeoutMs, std::string &error) {
  // Under load a frame is waiting already: read first, poll only when there is none.
  for (bool polled = false;; polled = true) {
    iovec part{&frame, sizeof frame};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t length = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (length == static_cast<ssize_t>(sizeof frame) && (message.msg_flags & MSG_CONFIRM) == 0) {
      return SocketWait::Frame;
    }
    if (length >= 0) {
      continue; // not a classic frame, or this socket's own
    }
    if (errno == ENETDOWN) {
      return SocketWait::InterfaceDown;
    }
    if (errno != EAGAIN && errno != EINTR) {
      error = failure("reading the CAN socket");
      return SocketWait::Failed;
    }
    if (polled) {
      return SocketWait::Timeout;
    }
    pollfd waiter{fd_, POLLIN, 0};
    const int ready = poll(&waiter, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      error = failure("poll on the CAN socket");
      return SocketWait::Failed;
    }
    if (ready <= 0) {
      return SocketWait::Timeout;
    }
  }
}

SocketSend SocketCanSocket::send(const can_frame &frame, int timeoutMs, std::string &error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const ssize_t written = write(fd_, &frame, sizeof frame);
    if (written == static_cast<ssize_t>(sizeof frame)) {
      return SocketSend::Sent;
    }
    if (written < 0 && errno == ENETDOWN) {
      return SocketSend::InterfaceDown;
    }
    if (written >= 0 || (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)) {
      error = written >= 0 ? std::string("short write to the CAN socket")
                           : failure("writing to the CAN socket");
      return SocketSend::Failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return SocketSend::QueueFull;
    }
    std::this_thread::sleep_for(QUEUE_FULL_PAUSE);
  }
}

} // namespace canaltool
