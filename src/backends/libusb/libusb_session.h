// The process's libusb context for listing adapters, created on first use, with the adapters
// it has listed and the count of adapters open. An opened adapter has a context of its own
// (device_events.h); the listing's requests handle this context's events themselves while
// they wait (event_turns.h).
//
// The session is never destroyed: workers of channels that an application leaves open still
// use it while the process exits. When the library is unloaded or the process ends with no
// device open and no call inside the backend, libusb is shut down, so that its own threads do
// not outlive the library's code; otherwise everything is left to the end of the process.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstddef>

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

  // Counts an opened device, which keeps the session up.
  void deviceOpened();
  // Counts a closed device.
  void deviceClosed();

  LibusbSession(const LibusbSession &) = delete;
  LibusbSession &operator=(const LibusbSession &) = delete;

private:
  explicit LibusbSession(libusb_context *context) : context_(context), turns_(context) {}
  ~LibusbSession() = default; // only when nothing uses the session
  // Frees libusb and the session if no device is open; the caller holds the creation lock
  // and has seen no use of the session.
  static bool endIfUnused(LibusbSession *session);

  libusb_context *context_;
  EventTurns turns_;
  AdapterListing listing_;
  size_t users_ = 0; // Use objects alive; guarded by the process-wide creation lock
  // Guards the count of open devices. Lock order: the creation lock, then this, then the
  // listing's; none is held during a transfer.
  platform::Mutex lifecycleMutex_;
  size_t openDevices_ GUARDED_BY(lifecycleMutex_) = 0;
  std::atomic<bool> listedNoAdapter_{false};
};

} // namespace canalusb::libusb_backend
