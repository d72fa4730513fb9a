// What one control request of the command layer came to.
#pragma once

#include <cstdint>

#include "usb/win32_codes.h"

namespace canalusb {

class CommandResult {
public:
  enum class Outcome : uint8_t {
    Done,           // both transfers succeeded and the adapter answered 0
    Refused,        // the adapter answered a nonzero result byte
    TransferFailed, // the request's transfer failed; win32Error says how
    ReadBackFailed, // the read-back failed (win32Error) or moved other than one byte
    BadArgument,    // no destination, or a filter type without a request code: no traffic
    NotAttached,    // no interface to talk to (not yet open, or closed): no traffic
  };

  static constexpr CommandResult done(uint8_t request) { return {request, Outcome::Done, 0, 0}; }
  static constexpr CommandResult refused(uint8_t request, uint8_t adapterResult) {
    return {request, Outcome::Refused, WIN32_ERROR_SUCCESS, adapterResult};
  }
  static constexpr CommandResult failed(uint8_t request, Outcome outcome, uint32_t error = 0) {
    return {request, outcome, error, 0};
  }

  constexpr bool ok() const { return outcome == Outcome::Done; }
  constexpr explicit operator bool() const { return ok(); }

  uint8_t request; // the request code the result is about
  Outcome outcome;
  uint32_t win32Error;   // for TransferFailed and ReadBackFailed
  uint8_t adapterResult; // for Refused

private:
  constexpr CommandResult(uint8_t req, Outcome out, uint32_t error, uint8_t result)
      : request(req), outcome(out), win32Error(error), adapterResult(result) {}
};

// A short name of a request code, for diagnostics ("configure", "get device id", ...).
const char *requestName(uint8_t request);

// One line that says what happened, e.g. "get device id: adapter answered result 3".
// Writes at most capacity bytes, terminated; returns buffer.
const char *describe(const CommandResult &result, char *buffer, uint32_t capacity);

} // namespace canalusb
