// The UsbPlatform of the simulated driver: simulated adapters on one virtual bus (in-process,
// or shared by processes: process_bus.h).
//
// - Adapters come from CANALUSB_SIM (see adapter_list.h), read the first time the adapter
//   set is needed: the first interface list, open, or control call. Malformed: no adapters.
// - Device files are exclusive: an adapter open once cannot be opened again until closed
//   (WIN32_ERROR_ACCESS_DENIED). Two adapters with the same serial share a path; opening it
//   takes the first one not yet open. One interface per file; closing the file frees it.
//   The first open file makes the library permanent (library_hold.h).
// - Unknown or closed handles fail with WIN32_ERROR_INVALID_HANDLE; a stalled control
//   request with WIN32_ERROR_GEN_FAILURE; anything on an unplugged adapter with
//   WIN32_ERROR_BAD_COMMAND (22), pending reads included.
// - OUT writes complete at once (on the paced bus they wait for room in the adapter's
//   transmit queue, up to the pipe time-out, then fail with WIN32_ERROR_SEM_TIMEOUT). An IN read
//   waits for a packet up to the pipe time-out set with PIPE_POLICY_TRANSFER_TIMEOUT (500 ms until
//   set; 0 waits without limit), then fails with WIN32_ERROR_SEM_TIMEOUT. Freeing the interface
//   ends its pending reads.
// - Control calls: reset is refused while any device file is open ("a channel is open")
//   or a transfer is still inside the platform; an unplugged adapter stays unplugged until
//   reset or replug, and inject refuses it (-1); injected packets count in no statistics; a
//   forced non-zero result refuses the request. The control calls act on the first adapter
//   with the given serial.
// - Replug brings an unplugged adapter back fresh; files and interfaces opened before it
//   keep failing with WIN32_ERROR_BAD_COMMAND and do not keep it from being opened again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backends/sim/adapter_set.h"
#include "backends/sim/interface_table.h"
#include "platform/mutex.h"
#include "usb/usb_platform.h"

namespace canalusb::sim {

class SimPlatform final : public UsbPlatform {
public:
  SimPlatform() = default;
  SimPlatform(const SimPlatform &) = delete;
  SimPlatform &operator=(const SimPlatform &) = delete;

  uint32_t getInterfaceListSize(uint32_t *lengthOut) override;
  uint32_t getInterfaceList(char16_t *buffer, uint32_t length) override;
  uint32_t mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) override;
  UsbResult openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) override;
  void closeDeviceFile(DeviceFileHandle file) override;
  UsbResult initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) override;
  void free(InterfaceHandle handle) override;
  UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup, uint8_t *buffer,
                            uint32_t length, uint32_t *transferred) override;
  UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                          uint32_t valueLength, const void *value) override;
  UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                     uint32_t *transferred) override;
  UsbResult writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer, uint32_t length,
                      uint32_t *transferred) override;

  // The control calls behind the canalusbSim exports, with their return values.
  int reset(const char *adapters);
  int unplug(const char *serial);
  int inject(const char *serial, const uint8_t *packet, uint32_t length);
  int setResult(const char *serial, uint8_t request, uint8_t code);
  int replug(const char *serial);
  int setErrorCounters(const char *serial, uint32_t transmitErrors, uint32_t receiveErrors);
  int getErrorCounters(const char *serial, uint32_t *transmitErrors, uint32_t *receiveErrors);
  int setPhantom(uint32_t node, uint32_t bitRate, uint32_t flags, uint32_t id, uint32_t length,
                 uint32_t framesPerSecond);

  // Runs fn(model) under the adapter's lock for the first adapter with this serial;
  // false when there is none. For tests and inspection.
  template <typename Fn> bool withAdapterModel(const char *serial, Fn &&fn) {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    if (adapter == nullptr) {
      return false;
    }
    adapter->withModel(fn);
    return true;
  }

private:
  struct DeviceFile {
    SimAdapter *adapter;
    InterfaceHandle interface; // null until initialize
    uint32_t generation;       // the adapter's plug generation when the file was opened
  };

  AdapterSet &adaptersLocked() REQUIRES(mutex_);
  SimAdapter *findLocked(const char *serial) REQUIRES(mutex_);
  bool isOpenLocked(const SimAdapter *adapter) const REQUIRES(mutex_);
  void freeLocked(InterfaceHandle handle) REQUIRES(mutex_);

  // The adapter set, device files, opening and freeing interfaces. Taken by application
  // threads below a channel's command lock; an adapter's own lock may be taken inside it,
  // never the other way round; transfers run outside it.
  mutable platform::Mutex mutex_;
  std::unique_ptr<AdapterSet> adapters_ GUARDED_BY(mutex_);
  std::map<uintptr_t, DeviceFile> files_ GUARDED_BY(mutex_);
  uintptr_t nextFileNumber_ GUARDED_BY(mutex_) = 0;
  InterfaceTable interfaces_;
};

} // namespace canalusb::sim
