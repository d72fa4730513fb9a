// bridge/: the SocketCAN bridge, Linux only: the CAN_RAW socket, the mapping between CANAL
// and SocketCAN frames, the vcan interface it may create (vcan_link), and the loop below. It
// opens its channel through driver/ and uses common/.
//
// Carries frames both ways between an open CANAL channel and a CAN_RAW socket until Ctrl-C,
// SIGTERM or a failure on either side (the interface going down is none: the bridge waits
// for it to come up, dropping what the adapter receives meanwhile): adapter to socket on the
// calling thread, socket to adapter on a second thread that ends before run returns.
//
// Neither way echoes. The socket does not receive what the bridge writes to it, so frames
// from the adapter do not go back to the adapter; frames sent to the adapter reach the
// other nodes of its bus but not its own receive queue, so they do not come back to the
// interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/socketcan_socket.h"
#include "driver/channel_session.h"

namespace canaltool {

struct BridgeCounts {
  std::atomic<uint64_t> toInterface{0};
  std::atomic<uint64_t> toAdapter{0};
  // Frames that have no encoding on the other side (see socketcan_frame.h).
  std::atomic<uint64_t> notForwarded{0};
};

class BridgeLoop {
public:
  BridgeLoop(ChannelSession &channel, SocketCanSocket &socket, const char *interfaceName)
      : channel_(channel), socket_(socket), interfaceName_(interfaceName) {}

  // EXIT_OK when stopped by a signal, EXIT_RUNTIME_FAILURE after printing a failure.
  int run();
  const BridgeCounts &counts() const { return counts_; }

private:
  bool adapterToSocket();
  bool socketToAdapter();
  bool forwardToSocket(const canalMsg &message);
  // Says once that the interface went down (it may come up again: the bridge goes on).
  void noteInterfaceDown();
  bool stopping() const;

  ChannelSession &channel_;
  SocketCanSocket &socket_;
  const char *interfaceName_;
  BridgeCounts counts_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> interfaceDownNoted_{false};
};

} // namespace canaltool
