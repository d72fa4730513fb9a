// The Win32, Configuration Manager and HRESULT values the transport speaks in, on every platform.
#pragma once

#include <cstdint>

namespace canalusb {

using HRESULT_T = int32_t;

// Win32 error codes.
inline constexpr uint32_t WIN32_ERROR_SUCCESS = 0;
inline constexpr uint32_t WIN32_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t WIN32_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t WIN32_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t WIN32_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t WIN32_ERROR_INVALID_DATA = 13;
inline constexpr uint32_t WIN32_ERROR_BAD_COMMAND = 22; // the adapter has gone away
inline constexpr uint32_t WIN32_ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t WIN32_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t WIN32_ERROR_SEM_TIMEOUT = 121; // a transfer timed out
inline constexpr uint32_t WIN32_ERROR_BUSY = 170;
inline constexpr uint32_t WIN32_ERROR_NOT_FOUND = 1168;

// Configuration Manager return codes.
inline constexpr uint32_t CR_SUCCESS_CODE = 0x00;
inline constexpr uint32_t CR_FAILURE_CODE = 0x13;
inline constexpr uint32_t CR_BUFFER_SMALL_CODE = 0x1A;

// HRESULT values.
inline constexpr HRESULT_T S_OK_RESULT = 0;
inline constexpr HRESULT_T E_OUTOFMEMORY_RESULT = static_cast<HRESULT_T>(0x8007000Eu);
inline constexpr HRESULT_T STRSAFE_E_INSUFFICIENT_BUFFER_RESULT =
    static_cast<HRESULT_T>(0x8007007Au);

// Zero and negative values pass unchanged; a positive code x becomes 0x80070000 + (x & 0xFFFF).
constexpr HRESULT_T hresultFromWin32(uint32_t error) {
  const auto asSigned = static_cast<int32_t>(error);
  if (asSigned <= 0) {
    return asSigned;
  }
  return static_cast<HRESULT_T>(0x80070000u | (error & 0xFFFFu));
}

inline constexpr HRESULT_T NOT_FOUND_RESULT = hresultFromWin32(WIN32_ERROR_NOT_FOUND);

} // namespace canalusb
