// libusb results in the Win32 vocabulary of the platform seam.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "usb/win32_codes.h"

namespace canalusb::libusb_backend {

// For opening a device and claiming its interface.
constexpr uint32_t win32FromOpenError(int error) {
  switch (error) {
  case LIBUSB_ERROR_ACCESS:
    return WIN32_ERROR_ACCESS_DENIED;
  case LIBUSB_ERROR_NO_DEVICE:
  case LIBUSB_ERROR_NOT_FOUND:
    return WIN32_ERROR_FILE_NOT_FOUND;
  case LIBUSB_ERROR_BUSY:
    return WIN32_ERROR_BUSY;
  case LIBUSB_ERROR_NO_MEM:
    return WIN32_ERROR_NOT_ENOUGH_MEMORY;
  default:
    return WIN32_ERROR_GEN_FAILURE;
  }
}

// For transfers: a vanished device is ERROR_BAD_COMMAND, as WinUSB reports it.
constexpr uint32_t win32FromTransferError(int error) {
  switch (error) {
  case LIBUSB_ERROR_NO_DEVICE:
    return WIN32_ERROR_BAD_COMMAND;
  case LIBUSB_ERROR_TIMEOUT:
    return WIN32_ERROR_SEM_TIMEOUT;
  case LIBUSB_ERROR_NO_MEM:
    return WIN32_ERROR_NOT_ENOUGH_MEMORY;
  case LIBUSB_ERROR_INVALID_PARAM:
    return WIN32_ERROR_INVALID_PARAMETER;
  default: // a stall or a protocol error: worth another try
    return WIN32_ERROR_GEN_FAILURE;
  }
}

} // namespace canalusb::libusb_backend
