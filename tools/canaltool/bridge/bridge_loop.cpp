/*
 * Runs two forwarding loops side by side, one for each direction, which share the frame counters,
 * a failure flag and a flag for the interface-down message. Each loop takes a frame, converts it
 * and retries while the receiving side is full, so frames keep their order within a direction. A
 * frame that cannot be converted is counted and skipped, while a driver or socket failure ends its
 * loop and, through the failure flag, the other one.
 */
#include "bridge/bridge_loop.h"

#include <string>
#include <thread>

#include "bridge/socketcan_frame.h"
#include "common/interrupt_flag.h"
#include "common/status_line.h"
#include "driver/tool_context.h"

namespace canaltool {
namespace {

// Every wait is this short, so that a signal or the other way's failure ends the loop at once.
constexpr uint32_t WAIT_MS = 100;
// Frames taken from the adapter without waiting, between looks at the status line.
constexpr unsigned BATCH_LIMIT = 256;

} // namespace

bool BridgeLoop::stopping() const {
  return interrupted() || failed_.load();
}

// The exchange lets one caller print even if both threads notice at the same moment. A later
// successful send to the socket clears the flag, so the next outage is reported again.
void BridgeLoop::noteInterfaceDown() {
  if (!interfaceDownNoted_.exchange(true)) {
    printError(std::string(interfaceName_) +
               " is down: frames for it are not forwarded until it is up again");
  }
}

// False means a socket failure that must end the bridge. True also covers frames given up: no
// conversion, interface down, or a stop while the queue was full.
bool BridgeLoop::forwardToSocket(const canalMsg &message) {
  can_frame frame{};
  if (toSocketCan(message, frame) != FrameConversion::Converted) {
    ++counts_.notForwarded;
    return true;
  }
  std::string error;
  for (;;) {
    switch (socket_.send(frame, WAIT_MS, error)) {
    case SocketSend::Sent:
      interfaceDownNoted_ = false;
      ++counts_.toInterface;
      return true;
    case SocketSend::InterfaceDown:
      noteInterfaceDown();
      ++counts_.notForwarded;
      return true;
    case SocketSend::QueueFull:
      if (stopping()) {
        return true;
      }
      break;
    case SocketSend::Failed:
      printError(std::string(interfaceName_) + ": " + error);
      return false;
    }
  }
}

bool BridgeLoop::adapterToSocket() {
  CanalDriver &driver = channel_.driver();
  const canalHandle handle = channel_.handle();
  StatusLine status;
  RateMeter rate;
  while (!stopping()) {
    if (status.due()) {
      const uint64_t total = counts_.toInterface + counts_.toAdapter;
      status.show("to " + std::string(interfaceName_) + " " +
                  std::to_string(counts_.toInterface.load()) + ", to " + channel_.name() + " " +
                  std::to_string(counts_.toAdapter.load()) + ", " +
                  std::to_string(static_cast<uint64_t>(rate.update(total))) + " frames/s");
    }
    canalMsg message{};
    int32_t rc = driver.blockingReceive(handle, &message, WAIT_MS);
    // After the first, waiting receive this empties the queue without waiting. After 256 frames it
    // breaks off with rc still at success, so a busy bus cannot keep the loop from the status
    // line.
    for (unsigned taken = 0; rc == CANAL_ERROR_SUCCESS;) {
      if (!forwardToSocket(message)) {
        return false;
      }
      if (++taken == BATCH_LIMIT) {
        break;
      }
      rc = driver.receive(handle, &message);
    }
    // A timeout or an empty queue just means that there is no frame now.
    if (rc != CANAL_ERROR_SUCCESS && rc != CANAL_ERROR_TIMEOUT && rc != CANAL_ERROR_FIFO_EMPTY) {
      status.clear();
      printCallFailure("CanalBlockingReceive", rc);
      return false;
    }
  }
  status.clear();
  return true;
}

bool BridgeLoop::socketToAdapter() {
  CanalDriver &driver = channel_.driver();
  const canalHandle handle = channel_.handle();
  while (!stopping()) {
    can_frame frame{};
    std::string error;
    const SocketWait wait = socket_.receive(frame, static_cast<int>(WAIT_MS), error);
    if (wait == SocketWait::Failed) {
      printError(std::string(interfaceName_) + ": " + error);
      return false;
    }
    if (wait == SocketWait::InterfaceDown) {
      noteInterfaceDown();
    }
    if (wait != SocketWait::Frame) {
      continue;
    }
    canalMsg message{};
    if (fromSocketCan(frame, message) != FrameConversion::Converted) {
      ++counts_.notForwarded;
      continue;
    }
    // Starts as a timeout so that a stop before the first attempt is not counted as a sent frame.
    int32_t rc = CANAL_ERROR_TIMEOUT;
    while (!stopping()) {
      rc = driver.blockingSend(handle, &message, WAIT_MS);
      if (rc != CANAL_ERROR_TIMEOUT && rc != CANAL_ERROR_FIFO_FULL) {
        break;
      }
    }
    // A send cut short by a stop is neither counted nor reported as a failure.
    if (rc == CANAL_ERROR_SUCCESS) {
      ++counts_.toAdapter;
    } else if (!stopping()) {
      printCallFailure("CanalBlockingSend", rc);
      return false;
    }
  }
  return true;
}

int BridgeLoop::run() {
  std::thread toAdapter([this] {
    if (!socketToAdapter()) {
      failed_ = true;
    }
  });
  if (!adapterToSocket()) {
    failed_ = true;
  }
  // The second thread uses this object, so it must end before run returns. Setting the failure
  // flag first makes it leave its loop at its next check, after waits of about 100 ms at most.
  toAdapter.join();
  return failed_ ? EXIT_RUNTIME_FAILURE : EXIT_OK;
}

} // namespace canaltool
