#include "backends/libusb/libusb_session.h"

namespace canalusb::libusb_backend {
namespace {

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

void LibusbSession::deviceOpened() {
  platform::MutexLock lock(lifecycleMutex_);
  ++openDevices_;
}

void LibusbSession::deviceClosed() {
  platform::MutexLock lock(lifecycleMutex_);
  if (openDevices_ != 0) {
    --openDevices_;
  }
}

} // namespace canalusb::libusb_backend
