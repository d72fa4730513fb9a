#include "backends/libusb/libusb_session.h"

#include <system_error>

namespace canalusb::libusb_backend {
namespace {

// Bounds how long a stop request can go unnoticed if the interrupt races the thread's check.
constexpr long EVENT_WAIT_US = 100000;

// Created on first use and never destroyed, like the session it guards.
struct SessionSlot {
  platform::Mutex mutex;
  LibusbSession *session GUARDED_BY(mutex) = nullptr;
  bool shutDown GUARDED_BY(mutex) = false;
};

SessionSlot &slot() {
  static SessionSlot *const theSlot = new SessionSlot();
  return *theSlot;
}

// The library is unloaded, or the process ends.
__attribute__((destructor)) void shutDownAtUnload() {
  LibusbSession::shutDown();
}

} // namespace

LibusbSession::Use::~Use() {
  if (session_ != nullptr) {
    platform::MutexLock lock(slot().mutex);
    --session_->users_;
  }
}

LibusbSession::Use LibusbSession::use() {
  SessionSlot &s = slot();
  platform::MutexLock lock(s.mutex);
  if (s.shutDown) {
    return Use(nullptr);
  }
  if (s.session == nullptr) {
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
      return Use(nullptr);
    }
    s.session = new LibusbSession(context);
  }
  ++s.session->users_;
  return Use(s.session);
}

void LibusbSession::shutDown() {
  SessionSlot &s = slot();
  platform::MutexLock lock(s.mutex);
  s.shutDown = true;
  LibusbSession *session = s.session;
  if (session == nullptr || session->users_ != 0) {
    return;
  }
  {
    // A device is counted before its opening call lets go of the session, so no device can
    // open once this finds none.
    platform::MutexLock lifecycle(session->lifecycleMutex_);
    if (session->openDevices_ != 0) {
      // Workers of open channels still use the session; the process's end takes it.
      return;
    }
  }
  session->listing_.clear();
  libusb_exit(session->context_);
  s.session = nullptr;
  delete session;
}

bool LibusbSession::deviceOpened() {
  platform::MutexLock lock(lifecycleMutex_);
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
  platform::MutexLock lock(lifecycleMutex_);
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
