// The process's umockdev testbed. It must exist before libusb is first initialised, and the
// process must run with libumockdev-preload loaded (umockdev_main re-executes it so).
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "emulated_descriptors.h"

namespace canalusb::umockdev_test {

struct DeviceRecord {
  uint8_t deviceNumber;
  Bytes descriptors;                 // device and configuration descriptors
  std::optional<std::string> serial; // the kernel's record of the serial string
  std::optional<Bytes> bos;          // the kernel's copy of the BOS descriptor
};

class Testbed {
public:
  // Creates the testbed; false when umockdev's preload library is not active.
  static bool create();
  // The testbed, or null when create() failed or was not called.
  static Testbed *get();
  // Removes the testbed's directory (umockdev removes it only when the testbed object is
  // finalised, which would race with its worker thread at exit).
  static void removeFiles();

  static constexpr uint8_t BUS = 1;

  // A device number not used before in this process.
  uint8_t nextDeviceNumber();
  static std::string devnode(uint8_t deviceNumber);
  std::string rootDir() const;

  // Attaches the handler to the device node, then adds the device; returns its sysfs path.
  std::string add(const DeviceRecord &record, UMockdevIoctlBase *handler);
  // Removes the device node, sends the "remove" uevent and takes the device out of the testbed.
  // Descriptors opened before keep reaching the handler, as usbfs descriptors outlive a
  // device, until detach().
  void remove(const std::string &sysfsPath, uint8_t deviceNumber);
  void detach(uint8_t deviceNumber);

private:
  explicit Testbed(UMockdevTestbed *testbed) : testbed_(testbed) {}

  UMockdevTestbed *testbed_;
  std::mutex mutex_;
  uint8_t lastDeviceNumber_ = 1; // 1 is the root hub's number on a real bus
};

} // namespace canalusb::umockdev_test
