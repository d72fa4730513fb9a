// The process's one libusb context, created on first use, with the adapters it has listed and
// the thread that handles its events while at least one device is open.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "backends/libusb/adapter_listing.h"

namespace canalusb::libusb_backend {

class LibusbSession {
public:
  // The session, or null when libusb cannot be initialised (tried again on the next call).
  static LibusbSession *get();

  libusb_context *context() const { return context_; }
  // True while the session's thread handles libusb's events.
  bool handlesEvents() const { return running_.load(); }
  AdapterListing &listing() { return listing_; }

  // Counts an opened device; the first one starts the event thread. False when no thread
  // could be started, in which case nothing was counted.
  bool deviceOpened();
  // Counts a closed device; the last one stops and joins the event thread.
  void deviceClosed();

  LibusbSession(const LibusbSession &) = delete;
  LibusbSession &operator=(const LibusbSession &) = delete;
  ~LibusbSession();

private:
  explicit LibusbSession(libusb_context *context) : context_(context) {}
  void handleEvents();

  libusb_context *context_;
  AdapterListing listing_;
  std::mutex lifecycleMutex_; // serialises starting and stopping the event thread
  size_t openDevices_ = 0;
  std::atomic<bool> running_{false};
  std::thread eventThread_;
};

} // namespace canalusb::libusb_backend
