// Transfers that the calling thread waits for, built on libusb's asynchronous interface.
//
// As libusb's own synchronous calls do, the waiting thread handles the context's events itself
// while it waits (taking turns with the other waiters, see event_turns.h), so that its
// transfer's completion wakes it directly. Unlike them, the completion is an atomic flag
// (libusb's calls read theirs without synchronisation), and the waiter keeps the time-out
// itself, cancelling the transfer when it is up.
#pragma once

#include <libusb.h>

#include <cstdint>

namespace canalusb::libusb_backend {

class EventTurns;

// A control transfer with a data stage of length bytes (IN replies are written to data).
// Returns the data-stage bytes moved, or a negative libusb error.
int runControlTransfer(EventTurns &turns, libusb_device_handle *handle, uint8_t requestType,
                       uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                       uint16_t length, unsigned timeoutMs);

// A bulk transfer; transferred receives the bytes moved, also on failure. Returns 0 or a
// negative libusb error.
int runBulkTransfer(EventTurns &turns, libusb_device_handle *handle, uint8_t endpoint,
                    uint8_t *data, int length, int *transferred, unsigned timeoutMs);

} // namespace canalusb::libusb_backend
