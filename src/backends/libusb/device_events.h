// The events of one opened adapter: a libusb context of its own, the turns of the threads
// that wait on it (event_turns.h), and the thread that handles its events while no one waits.
//
// With a context per adapter, a thread that handles the events for its own transfer wakes
// only for its own adapter's completions. On one shared context, the thread handling the
// events woke for every adapter's completion, and then woke the thread the completion was
// for: two wake-ups a packet, and more the more adapters send at once.
#pragma once

#include <libusb.h>

#include <atomic>
#include <thread>

#include "backends/libusb/event_turns.h"
#include "platform/mutex.h"

namespace canalusb::libusb_backend {

class DeviceEvents {
public:
  // A new context with its event thread running; null when libusb or the thread could not be
  // started.
  static DeviceEvents *create();
  // Stops the event thread and ends the context: after the adapter's handle is closed.
  ~DeviceEvents();
  DeviceEvents(const DeviceEvents &) = delete;
  DeviceEvents &operator=(const DeviceEvents &) = delete;

  libusb_context *context() const { return context_; }
  EventTurns &eventTurns() { return turns_; }

private:
  explicit DeviceEvents(libusb_context *context) : context_(context), turns_(context) {}
  void handleEvents();

  libusb_context *context_;
  EventTurns turns_;
  std::atomic<bool> running_{false};
  std::thread eventThread_;
  // Where the event thread waits while others handle the events; the stop wakes it.
  platform::Mutex parkMutex_;
  platform::ConditionVariable parked_;
};

} // namespace canalusb::libusb_backend
