// The 27 CANAL exports: constant answers, or look the handle up and forward to the channel;
// then the driver's own per-channel export.
#include <new>

#include "api/channel_table.h"
#include "canalusb/canal.h"
#include "canalusb/canalusb_clock.h"
#include "channel/channel.h"

using canalusb::Channel;
using canalusb::channelTable;

namespace {

// One per thread: the text stays valid until the same thread asks again, and threads that
// ask at once never write each other's text.
thread_local char vendorStringBuffer[canalusb::VENDOR_STRING_BYTES];

// Runs op on the handle's channel, pinned for the call; 35 for a handle that names none.
// No exception leaves an export.
template <typename Op> int32_t forward(canalHandle handle, Op op) {
  try {
    canalusb::ChannelPin channel = channelTable().get(handle);
    if (!channel) {
      return CANAL_ERROR_MEMORY;
    }
    return op(*channel.get());
  } catch (...) {
    return CANAL_ERROR_MEMORY;
  }
}

} // namespace

extern "C" {

CANAL_API canalHandle CANAL_CALL CanalOpen(const char *pConfigStr, uint32_t flags) {
  try {
    auto *channel = new (std::nothrow) Channel(canalusb::defaultUsbPlatform());
    if (channel == nullptr) {
      return 0;
    }
    // The slot is claimed but the channel stays out of sight until it is open: no call, and
    // no close of a stale handle of the slot's last channel, can meet the open sequence.
    const canalHandle handle = channelTable().reserve(channel);
    if (handle <= 0) {
      delete channel;
      return 0;
    }
    if (!channel->open(pConfigStr, flags, 1)) {
      channelTable().release(handle);
      return 0;
    }
    channelTable().publish(handle);
    return handle;
  } catch (...) {
    return 0;
  }
}

CANAL_API int32_t CANAL_CALL CanalClose(canalHandle handle) {
  try {
    // Only one caller can take the channel; any other close of the handle answers 35.
    Channel *channel = channelTable().takeForClose(handle);
    if (channel == nullptr) {
      return CANAL_ERROR_MEMORY;
    }
    (void)channel->close();
    channelTable().release(handle);
    return CANAL_ERROR_SUCCESS;
  } catch (...) {
    return CANAL_ERROR_MEMORY;
  }
}

CANAL_API uint32_t CANAL_CALL CanalGetLevel(canalHandle) {
  return CANAL_LEVEL_STANDARD;
}

CANAL_API int32_t CANAL_CALL CanalSend(canalHandle handle, const canalMsg *pCanalMsg) {
  return forward(handle, [&](Channel &c) { return c.send(pCanalMsg); });
}

CANAL_API int32_t CANAL_CALL CanalBlockingSend(canalHandle handle, const canalMsg *pCanalMsg,
                                               uint32_t timeout) {
  return forward(handle, [&](Channel &c) { return c.blockingSend(pCanalMsg, timeout); });
}

CANAL_API int32_t CANAL_CALL CanalReceive(canalHandle handle, canalMsg *pCanalMsg) {
  return forward(handle, [&](Channel &c) { return c.receive(pCanalMsg); });
}

CANAL_API int32_t CANAL_CALL CanalBlockingReceive(canalHandle handle, canalMsg *pCanalMsg,
                                                  uint32_t timeout) {
  return forward(handle, [&](Channel &c) { return c.blockingReceive(pCanalMsg, timeout); });
}

CANAL_API int32_t CANAL_CALL CanalDataAvailable(canalHandle handle) {
  return forward(handle, [](Channel &c) { return static_cast<int32_t>(c.dataAvailable()); });
}

CANAL_API int32_t CANAL_CALL CanalGetStatus(canalHandle handle, canalStatus *pCanalStatus) {
  return forward(handle, [&](Channel &c) { return c.getStatus(pCanalStatus); });
}

CANAL_API int32_t CANAL_CALL CanalGetStatistics(canalHandle handle,
                                                canalStatistics *pCanalStatistics) {
  return forward(handle, [&](Channel &c) { return c.getStatistics(pCanalStatistics); });
}

CANAL_API int32_t CANAL_CALL CanalSetFilter(canalHandle handle, uint32_t filter) {
  return forward(handle, [&](Channel &c) {
    return c.setFilter(filter) ? int32_t{CANAL_ERROR_SUCCESS} : int32_t{CANAL_ERROR_GENERIC};
  });
}

CANAL_API int32_t CANAL_CALL CanalSetMask(canalHandle handle, uint32_t mask) {
  return forward(handle, [&](Channel &c) {
    return c.setMask(mask) ? int32_t{CANAL_ERROR_SUCCESS} : int32_t{CANAL_ERROR_GENERIC};
  });
}

CANAL_API int32_t CANAL_CALL CanalSetBaudrate(canalHandle, uint32_t) {
  return CANAL_ERROR_NOT_SUPPORTED;
}

CANAL_API uint32_t CANAL_CALL CanalGetVersion(void) {
  return CANAL_INTERFACE_VERSION;
}

CANAL_API uint32_t CANAL_CALL CanalGetDllVersion(void) {
  return CANAL_DLL_VERSION;
}

CANAL_API const char *CANAL_CALL CanalGetVendorString(void) {
  try {
    canalusb::ChannelPin first = channelTable().get(canalusb::CHANNEL_HANDLE_BASE);
    if (!first) {
      return nullptr;
    }
    first->getVendorString(vendorStringBuffer);
    return vendorStringBuffer;
  } catch (...) {
    return nullptr;
  }
}

CANAL_API int32_t CANAL_CALL CanalSetFilter11bit(canalHandle handle, int32_t type, uint32_t first,
                                                 uint32_t second) {
  return forward(handle, [&](Channel &c) { return c.setFilter11bit(type, first, second); });
}

CANAL_API int32_t CANAL_CALL CanalSetFilter29bit(canalHandle handle, int32_t type, uint32_t first,
                                                 uint32_t second) {
  return forward(handle, [&](Channel &c) { return c.setFilter29bit(type, first, second); });
}

CANAL_API int32_t CANAL_CALL CanalGetBootloaderVersion(canalHandle handle, uint32_t *pValue) {
  return forward(handle, [&](Channel &c) { return c.getBootloaderVersion(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetHardwareVersion(canalHandle handle, uint32_t *pValue) {
  return forward(handle, [&](Channel &c) { return c.getHardwareVersion(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetFirmwareVersion(canalHandle handle, uint32_t *pValue) {
  return forward(handle, [&](Channel &c) { return c.getFirmwareVersion(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetSerialNumber(canalHandle handle, uint32_t *pValue) {
  return forward(handle, [&](Channel &c) { return c.getSerialNumber(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetVidPid(canalHandle handle, uint32_t *pValue) {
  return forward(handle, [&](Channel &c) { return c.getVidPid(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetDeviceId(canalHandle handle, uint32_t *pValue) {
  return forward(handle, [&](Channel &c) { return c.getDeviceId(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetVendor(canalHandle handle, uint32_t size, char *pvendorBuf) {
  return forward(handle, [&](Channel &c) { return c.getVendor(size, pvendorBuf); });
}

CANAL_API int32_t CANAL_CALL CanalInterfaceStart(canalHandle handle) {
  return forward(handle, [](Channel &c) { return c.interfaceStart(); });
}

CANAL_API int32_t CANAL_CALL CanalInterfaceStop(canalHandle handle) {
  return forward(handle, [](Channel &c) { return c.interfaceStop(); });
}

CANAL_API int32_t CANAL_CALL canalusbGetClockOffset(canalHandle handle, int64_t *offsetMicros) {
  if (offsetMicros == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  return forward(handle, [&](Channel &c) {
    return c.clockOffset.get(offsetMicros) ? CANAL_ERROR_SUCCESS : CANAL_ERROR_FIFO_EMPTY;
  });
}

} // extern "C"
