/*
 * Keeps the process's single umockdev testbed and turns device records into emulated USB devices
 * in it. create() has to succeed before get() returns anything. A device then gets its number, is
 * added with its ioctl handler, and is later removed and detached in two separate steps.
 */
#include "testbed.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace canalusb::umockdev_test {
namespace {

// Set once by create() and never deleted, so pointers from get() stay valid until the process
// ends.
Testbed *theTestbed = nullptr;

// Looks at what is really mapped into the process, since an environment variable could name a
// library that failed to load.
bool preloadActive() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libumockdev-preload") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string threeDigits(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", value);
  return text;
}

} // namespace

// Further calls keep the existing testbed and return true. Nothing locks the pointer, so the first
// call belongs before any thread that uses it.
bool Testbed::create() {
  if (theTestbed == nullptr && preloadActive()) {
    theTestbed = new Testbed(umockdev_testbed_new());
  }
  return theTestbed != nullptr;
}

Testbed *Testbed::get() {
  return theTestbed;
}

void Testbed::removeFiles() {
  if (theTestbed != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(theTestbed->rootDir(), ignored);
  }
}

uint8_t Testbed::nextDeviceNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++lastDeviceNumber_;
}

std::string Testbed::devnode(uint8_t deviceNumber) {
  return "/dev/bus/usb/" + threeDigits(BUS) + "/" + threeDigits(deviceNumber);
}

std::string Testbed::rootDir() const {
  // The caller owns this string, so it is copied and then freed with GLib's own function.
  gchar *dir = umockdev_testbed_get_root_dir(testbed_);
  std::string out = dir;
  g_free(dir);
  return out;
}

std::string Testbed::add(const DeviceRecord &record, UMockdevIoctlBase *handler) {
  const std::string node = devnode(record.deviceNumber);
  const std::string name = std::to_string(BUS) + "-" + std::to_string(record.deviceNumber);
  const std::string sysfsPath = "/sys/devices/usb" + std::to_string(BUS) + "/" + name;
  // Attached before the device appears, so whoever opens the node on seeing it already reaches the
  // handler. An empty result tells the caller that adding failed.
  if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler, nullptr)) {
    return {};
  }
  std::string text = "P: /devices/usb" + std::to_string(BUS) + "/" + name + "\n";
  // Drops the leading /dev/, as this record takes the node name relative to it.
  text += "N: " + node.substr(5) + "\n";
  text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
  text += "E: BUSNUM=" + threeDigits(BUS) + "\nE: DEVNUM=" + threeDigits(record.deviceNumber) +
          "\nE: DEVNAME=" + node + "\n";
  // The escaped \n is part of the attribute's value, as in real sysfs files; the line break after
  // it ends the record line.
  text += "A: busnum=" + std::to_string(BUS) +
          "\\n\nA: devnum=" + std::to_string(record.deviceNumber) +
          "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\n";
  if (record.serial) {
    text += "A: serial=" + *record.serial + "\\n\n";
  }
  text += "H: descriptors=" + hex(record.descriptors) + "\n";
  if (record.bos) {
    text += "H: bos_descriptors=" + hex(*record.bos) + "\n";
  }
  GError *error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error != nullptr ? error->message : "add failed");
    g_clear_error(&error);
    // Undoes the attach above, so a failed add leaves no handler behind.
    umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
    return {};
  }
  return sysfsPath;
}

void Testbed::remove(const std::string &sysfsPath, uint8_t deviceNumber) {
  // As on a real unplug the node goes first: an open after this point finds nothing, rather
  // than a node whose ioctls no longer reach the emulation.
  (void)::unlink((rootDir() + devnode(deviceNumber)).c_str());
  // Sent while the sysfs device it names still exists.
  umockdev_testbed_uevent(testbed_, sysfsPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, sysfsPath.c_str());
}

// remove() leaves the ioctl handler attached, so it has to be taken off here.
void Testbed::detach(uint8_t deviceNumber) {
  umockdev_testbed_detach_ioctl(testbed_, devnode(deviceNumber).c_str(), nullptr);
}

} // namespace canalusb::umockdev_test
