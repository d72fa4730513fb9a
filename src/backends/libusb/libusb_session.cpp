#include "backends/libusb/libusb_session.h"

#include <memory>
#include <system_error>

namespace canalusb::libusb_backend {
namespace {

// Bounds how long a stop request can go unnoticed if the interrupt races the thread's check.
constexpr long EVENT_WAIT_US = 100000;

} // namespace

LibusbSession *LibusbSession::get() {
  static std::mutex creationMutex;
  // Destroyed when the library is unloaded; see ~LibusbSession.
  static std::unique_ptr<LibusbSession> session;
  std::lock_guard<std::mutex> lock(creationMutex);
  if (!session) {
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
      return nullptr;
    }
    session.reset(new LibusbSession(context));
  }
  return session.get();
}

LibusbSession::~LibusbSession() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (openDevices_ != 0) {
    // Unloaded with channels left open: their handles and the event thread still use the
    // context, so it stays until the process ends (as the channel table does).
    eventThread_.detach();
    return;
  }
  listing_.clear();
  libusb_exit(context_);
}

bool LibusbSession::deviceOpened() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (openDevices_ == 0) {
    running_.store(true);
    try {
      eventThread_ = std::thread([this] { handleEvents(); });
    } catch (const std::system_error &) {
      running_.store(false);
      return false;
    }
  }
  ++openDevices_;
  return true;
}

void LibusbSession::deviceClosed() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (openDevices_ == 0 || --openDevices_ != 0) {
    return;
  }
  running_.store(false);
  libusb_interrupt_event_handler(context_);
  eventThread_.join();
}

void LibusbSession::handleEvents() {
  while (running_.load()) {
    timeval wait{0, EVENT_WAIT_US};
    (void)libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

} // namespace canalusb::libusb_backend
