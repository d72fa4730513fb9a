#include "backends/libusb/libusb_session.h"

#include <chrono>
#include <system_error>

namespace canalusb::libusb_backend {
namespace {

// Bounds how long a stop request can go unnoticed if the interrupt races the thread's check,
// and how long the thread stays out of the way of waiters that handle the events themselves.
constexpr uint32_t EVENT_WAIT_MS = 100;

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
    SessionSlot &s = slot();
    platform::MutexLock lock(s.mutex);
    if (--session_->users_ == 0 && session_->listedNoAdapter_.load() && s.session == session_ &&
        endIfUnused(session_)) {
      s.session = nullptr;
    }
  }
}

bool LibusbSession::endIfUnused(LibusbSession *session) {
  {
    // A device is counted before its opening call lets go of the session, so no device can
    // open once this finds none.
    platform::MutexLock lifecycle(session->lifecycleMutex_);
    if (session->openDevices_ != 0) {
      return false;
    }
  }
  session->listing_.clear();
  libusb_exit(session->context_);
  delete session;
  return true;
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
  // Workers of open channels still use the session; the process's end then takes it.
  if (session != nullptr && session->users_ == 0 && endIfUnused(session)) {
    s.session = nullptr;
  }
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
  {
    platform::MutexLock park(parkMutex_);
    running_.store(false);
  }
  parked_.notifyAll();
  libusb_interrupt_event_handler(context_);
  eventThread_.join();
}

void LibusbSession::handleEvents() {
  while (running_.load()) {
    if (turns_.backgroundTurn(EVENT_WAIT_MS)) {
      continue;
    }
    platform::MutexLock park(parkMutex_);
    if (running_.load()) {
      (void)parked_.waitUntil(parkMutex_, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(EVENT_WAIT_MS));
    }
  }
}

} // namespace canalusb::libusb_backend
