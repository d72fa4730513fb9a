#include "backends/libusb/device_events.h"

#include <chrono>
#include <new>
#include <system_error>

namespace canalusb::libusb_backend {
namespace {

// Bounds how long a stop request can go unnoticed if the interrupt races the thread's check,
// and how long the thread stays out of the way of waiters that handle the events themselves.
constexpr uint32_t EVENT_WAIT_MS = 100;

} // namespace

DeviceEvents *DeviceEvents::create() {
  libusb_context *context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS) {
    return nullptr;
  }
  auto *events = new (std::nothrow) DeviceEvents(context);
  if (events == nullptr) {
    libusb_exit(context);
    return nullptr;
  }
  events->running_.store(true);
  try {
    events->eventThread_ = std::thread([events] { events->handleEvents(); });
  } catch (const std::system_error &) {
    events->running_.store(false);
    delete events;
    return nullptr;
  }
  return events;
}

DeviceEvents::~DeviceEvents() {
  if (eventThread_.joinable()) {
    {
      platform::MutexLock park(parkMutex_);
      running_.store(false);
    }
    parked_.notifyAll();
    libusb_interrupt_event_handler(context_);
    eventThread_.join();
  }
  libusb_exit(context_);
}

void DeviceEvents::handleEvents() {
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
