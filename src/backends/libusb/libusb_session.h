// The process's one libusb context, created on first use, with the adapters it has listed and
// the thread that handles its events while at least one device is open and no thread waits
// inside the backend (see event_turns.h).
//
// The session is never destroyed: workers of channels that an application leaves open still
// use it while the process exits. When the library is unloaded or the process ends with no
// device open and no call inside the backend, libusb is shut down, so that its own threads do
// not outlive the library's code; otherwise everything is left to the end of the process.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "backends/libusb/adapter_listing.h"
#include "backends/libusb/event_turns.h"
#include "platform/mutex.h"

namespace canalusb::libusb_backend {

class LibusbSession {
public:
  // The session for one call into the backend; while it exists, libusb stays up. A call that
  // opens a device holds it until the device is counted (deviceOpened).
  class Use {
  public:
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    ~Use();

    explicit operator bool() const { return session_ != nullptr; }
    LibusbSession *operator->() const { return session_; }
    LibusbSession &operator*() const { return *session_; }

  private:
    friend class LibusbSession;
    explicit Use(LibusbSession *session) : session_(session) {}
    LibusbSession *session_;
  };

  // Empty when libusb cannot be initialised (tried again on the next call) or after shutDown.
  static Use use();
  // Shuts libusb down when no device is open and no call is inside; no session is handed out
  // after this either way. Runs when the library is unloaded or the process ends.
  static void shutDown();

  libusb_context *context() const { return context_; }
  EventTurns &eventTurns() { return turns_; }
  AdapterListing &listing() { return listing_; }

  // A listing found no adapter. libusb scans the devices once, when its context is made, and
  // a scan that failed (the process short of file descriptors, say) is not repeated: so a
  // session that has listed no adapter is shut down when its last use ends while no device
  // is open, and the next use makes a new one, which scans again.
  void listedNoAdapter() { listedNoAdapter_.store(true); }

  // Counts an opened device; the first one starts the event thread. False when no thread
  // could be started, in which case nothing was counted.
  bool deviceOpened();
  // Counts a closed device; the last one stops and joins the event thread.
  void deviceClosed();

  LibusbSession(const LibusbSession &) = delete;
  LibusbSession &operator=(const LibusbSession &) = delete;

private:
  explicit LibusbSession(libusb_context *context) : context_(context), turns_(context) {}
  ~LibusbSession() = default; // only when nothing uses the session
  void handleEvents();
  // Frees libusb and the session if no device is open; the caller holds the creation lock
  // and has seen no use of the session.
  static bool endIfUnused(LibusbSession *session);

  libusb_context *context_;
  EventTurns turns_;
  AdapterListing listing_;
  size_t users_ = 0; // Use objects alive; guarded by the process-wide creation lock
  // Serialises starting and stopping the event thread. Lock order: the creation lock, then
  // this, then the listing's; none is held during a transfer.
  platform::Mutex lifecycleMutex_;
  size_t openDevices_ GUARDED_BY(lifecycleMutex_) = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> listedNoAdapter_{false};
  std::thread eventThread_ GUARDED_BY(lifecycleMutex_);
  // Where the event thread waits while others handle the events; the stop wakes it.
  platform::Mutex parkMutex_;
  platform::ConditionVariable parked_;
};

} // namespace canalusb::libusb_backend
