// The 27 CANAL exports: constant answers, or look the handle up and forward to the channel;
// then the driver's own per-channel export.
#include <new>

#include "api/channel_table.h"
#include "canalusb/canal.h"
#include "canalusb/canalusb_clock.h"
#include "channel/channel.h"
#include "platform/diag_log.h"
#include "platform/fork_guard.h"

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

// forward for the calls that may talk to the adapter, and so log: their lines are delivered
// once the channel is no longer pinned, so a handler may even close it.
template <typename Op> int32_t forwardLogging(canalHandle handle, Op op) {
  try {
    const canalusb::diag::DeferredLines lines;
    return forward(handle, op);
  } catch (...) {
    return CANAL_ERROR_MEMORY;
  }
}

} // namespace

extern "C" {

CANAL_API canalHandle CANAL_CALL CanalOpen(const char *pConfigStr, uint32_t flags) {
  // A child after fork shares its parent's adapters: it opens none.
  if (canalusb::platform::inForkedChild()) {
    return 0;
  }
  try {
    const canalusb::diag::DeferredLines lines;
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
    bool opened = false;
    try {
      opened = channel->open(pConfigStr, flags, 1);
    } catch (...) {
      // The open has undone its own steps; the slot is freed here.
    }
    if (!opened) {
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
    const canalusb::diag::DeferredLines lines;
    if (canalusb::ChannelPin pinned = channelTable().get(handle);
        pinned && pinned->isOneOfItsWorkers()) {
      // A log handler that runs on one of the channel's own workers: the close would wait
      // for the very thread it runs on. The channel stays open.
      return CANAL_ERROR_GENERIC;
    }
    // Only one caller can take the channel; any other close of the handle answers 35.
    Channel *channel = channelTable().takeForClose(handle);
    if (channel == nullptr) {
      return CANAL_ERROR_MEMORY;
    }
    if (canalusb::platform::inForkedChild()) {
      // The parent's channel, inherited: its threads and its adapter are the parent's, and
      // its locks may have been held at the fork. The handle is closed here; nothing is freed.
      return CANAL_ERROR_SUCCESS;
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
  return forwardLogging(handle, [&](Channel &c) { return c.getStatus(pCanalStatus); });
}

CANAL_API int32_t CANAL_CALL CanalGetStatistics(canalHandle handle,
                                                canalStatistics *pCanalStatistics) {
  return forwardLogging(handle, [&](Channel &c) { return c.getStatistics(pCanalStatistics); });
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
    const canalusb::diag::DeferredLines lines;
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
  return forwardLogging(handle, [&](Channel &c) { return c.setFilter11bit(type, first, second); });
}

CANAL_API int32_t CANAL_CALL CanalSetFilter29bit(canalHandle handle, int32_t type, uint32_t first,
                                                 uint32_t second) {
  return forwardLogging(handle, [&](Channel &c) { return c.setFilter29bit(type, first, second); });
}

CANAL_API int32_t CANAL_CALL CanalGetBootloaderVersion(canalHandle handle, uint32_t *pValue) {
  return forwardLogging(handle, [&](Channel &c) { return c.getBootloaderVersion(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetHardwareVersion(canalHandle handle, uint32_t *pValue) {
  return forwardLogging(handle, [&](Channel &c) { return c.getHardwareVersion(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetFirmwareVersion(canalHandle handle, uint32_t *pValue) {
  return forwardLogging(handle, [&](Channel &c) { return c.getFirmwareVersion(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetSerialNumber(canalHandle handle, uint32_t *pValue) {
  return forwardLogging(handle, [&](Channel &c) { return c.getSerialNumber(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetVidPid(canalHandle handle, uint32_t *pValue) {
  return forwardLogging(handle, [&](Channel &c) { return c.getVidPid(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetDeviceId(canalHandle handle, uint32_t *pValue) {
  return forwardLogging(handle, [&](Channel &c) { return c.getDeviceId(pValue); });
}

CANAL_API int32_t CANAL_CALL CanalGetVendor(canalHandle handle, uint32_t size, char *pvendorBuf) {
  return forwardLogging(handle, [&](Channel &c) { return c.getVendor(size, pvendorBuf); });
}

CANAL_API int32_t CANAL_CALL CanalInterfaceStart(canalHandle handle) {
  return forwardLogging(handle, [](Channel &c) { return c.interfaceStart(); });
}

CANAL_API int32_t CANAL_CALL CanalInterfaceStop(canalHandle handle) {
  return forwardLogging(handle, [](Channel &c) { return c.interfaceStop(); });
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
