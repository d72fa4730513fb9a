// A CAN_RAW socket bound to one interface, for classic frames only. It does not receive
// the frames it sent itself (CAN_RAW_RECV_OWN_MSGS is off) nor error frames (no error
// mask), so what it reads was written to the interface by some other program or device.
#pragma once

#include <linux/can.h>
#include <string>

namespace canaltool {

enum class SocketWait { Frame, Timeout, InterfaceDown, Failed };
enum class SocketSend { Sent, QueueFull, InterfaceDown, Failed };

class SocketCanSocket {
public:
  SocketCanSocket() = default;
  SocketCanSocket(const SocketCanSocket &) = delete;
  SocketCanSocket &operator=(const SocketCanSocket &) = delete;
  ~SocketCanSocket() { close(); }

  // false with a one-line reason in error.
  bool open(unsigned interfaceIndex, const std::string &name, std::string &error);
  void close();

  // Waits up to timeoutMs for a frame another socket or device wrote. A frame flagged as
  // this socket's own (MSG_CONFIRM) is skipped, should the kernel ever deliver one.
  // InterfaceDown: the interface went down (the socket stays bound and works again once it
  // is up); Failed: anything else, with the reason in error.
  SocketWait receive(can_frame &frame, int timeoutMs, std::string &error);
  // Writes one frame, waiting up to timeoutMs while the interface's queue is full.
  SocketSend send(const can_frame &frame, int timeoutMs, std::string &error);

private:
  int fd_ = -1;
};

} // namespace canaltool
