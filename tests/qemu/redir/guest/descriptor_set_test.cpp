// libcanalusb.so on the guest kernel's USB stack, finding adapters the way it does out of the
// box: without CANALUSB_USB_IDS, by the MS OS 2.0 descriptor set that the BOS descriptor
// announces. The devices are QEMU usb-redir devices on the guest's xHCI controller, answered
// by canalusb_redir on the host (redir_devices.h); the tests reach it through the firmware
// control socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "canalusb/canalusb_log.h"
#include "channel_handles.h"
#include "eventually.h"
#include "gadget_control.h"
#include "guest_adapters.h"
#include "redir_devices.h"

namespace canalusb::qemu::redir {
namespace {

using canalusb::testing::ChannelHandles;
using canalusb::testing::eventually;
using namespace std::chrono_literals;

constexpr const char *SYSFS_DEVICES = "/sys/bus/usb/devices/";
constexpr const char *ADAPTER_PATH_FORMAT =
    R"(\\?\usb#vid_1209&pid_0001#%s#{fd361109-858d-4f6f-81ee-aab5d6cbf06b})";

std::string readFile(const std::string &path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

// The sysfs directory of the USB device with this serial; empty when none is present.
std::string deviceDirectory(const std::string &serial) {
  std::string found;
  if (DIR *dir = ::opendir(SYSFS_DEVICES)) {
    while (const dirent *entry = ::readdir(dir)) {
      const std::string path = std::string(SYSFS_DEVICES) + entry->d_name;
      if (entry->d_name[0] != '.' && readFile(path + "/serial") == serial) {
        found = path;
      }
    }
    ::closedir(dir);
  }
  return found;
}

// The names in a sysfs directory that start with prefix.
std::set<std::string> entriesStarting(const std::string &directory, const std::string &prefix) {
  std::set<std::string> names;
  if (DIR *dir = ::opendir(directory.c_str())) {
    while (const dirent *entry = ::readdir(dir)) {
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) {
        names.insert(entry->d_name);
      }
    }
    ::closedir(dir);
  }
  return names;
}

// The driver bound to interface 0 of the device with this serial ("" when none).
std::string interfaceDriver(const std::string &serial) {
  const std::string directory = deviceDirectory(serial);
  const std::string link =
      directory + "/" + directory.substr(directory.rfind('/') + 1) + ":1.0/driver";
  char target[256] = {};
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) {
    return "";
  }
  const std::string path(target, static_cast<size_t>(length));
  return path.substr(path.rfind('/') + 1);
}

// How many class requests canalusb_redir has seen the device receive; -1 when it cannot say.
long classRequests(const std::string &serial) {
  const std::string answer = gadgetControl("class-requests " + serial);
  return answer.rfind("ok ", 0) == 0 ? std::strtol(answer.c_str() + 3, nullptr, 10) : -1;
}

std::string adapterPath(const char *instance) {
  char path[160];
  std::snprintf(path, sizeof path, ADAPTER_PATH_FORMAT, instance);
  return path;
}

class DescriptorSet : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("CANALUSB_USB_IDS"), nullptr)
        << "these tests find adapters by their descriptor set alone";
  }
  ChannelHandles channels_{&CanalOpen, &CanalClose};
};

// The adapters' own opens by serial and by wildcard are RealStack's (qemu_real_stack_test),
// run in this guest too. Here: every look-alike is asked for (its serial, and the wildcard
// with a look-alike on the first port), and none is opened or sent a class request.
TEST_F(DescriptorSet, LookAlikesAreNotAdaptersAndGetNoClassRequest) {
  for (const LookAlike &lookAlike : LOOK_ALIKES) {
    const std::string parameters = std::string("0;") + lookAlike.serial + ";500";
    EXPECT_EQ(channels_.open(parameters.c_str()), 0) << lookAlike.serial << ": " << lookAlike.flaw;
  }
  const canalHandle first = channels_.open("1;00000000;500");
  ASSERT_NE(first, 0);
  uint32_t deviceId = 0;
  EXPECT_EQ(CanalGetDeviceId(first, &deviceId), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(deviceId, 1u) << "the wildcard passes over the look-alike on port 1";
  for (const LookAlike &lookAlike : LOOK_ALIKES) {
    EXPECT_EQ(classRequests(lookAlike.serial), 0) << lookAlike.serial << ": " << lookAlike.flaw;
  }
  EXPECT_GT(classRequests(FIRST_SERIAL), 0) << "canalusb_redir counts what the adapter got";
}

// The driver's log names the path it picked and how many adapters it saw.
class LogLines {
public:
  LogLines() { canalusbSetLogHandler(&LogLines::take, this, CANALUSB_LOG_INFO); }
  ~LogLines() { canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT); }
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  bool has(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &line : lines_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string &line : lines_) {
      text += line + "\n";
    }
    return text;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

private:
  static void take(int, const char *line, void *context) {
    auto *self = static_cast<LogLines *>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

int deviceNumber(const std::string &serial) {
  return std::atoi(readFile(deviceDirectory(serial) + "/devnum").c_str());
}

TEST_F(DescriptorSet, ListsTheAdaptersInPortOrderUnderTheirWindowsFormPaths) {
  LogLines log;
  ASSERT_NE(channels_.open("1;00000000;500"), 0);
  EXPECT_TRUE(log.has("adapter for serial 00000000: " + adapterPath(FIRST_SERIAL))) << log.all();
  ASSERT_NE(channels_.open(OPEN_SECOND_ADAPTER), 0);
  EXPECT_TRUE(log.has("adapter for serial SIM00002: " + adapterPath(SECOND_SERIAL))) << log.all();
  EXPECT_EQ(channels_.open("1;SIM00009;500"), 0);
  EXPECT_TRUE(
      log.has("no adapter with serial SIM00009 among the " + std::to_string(ADAPTERS) + " present"))
      << log.all();
  channels_.closeAll();

  // Plugged in again, the first adapter (port 2) enumerates after the second (port 4): the
  // listing follows the ports, not the order of arrival.
  ASSERT_EQ(gadgetControl(std::string("unplug ") + FIRST_SERIAL), "ok");
  ASSERT_TRUE(eventually([] { return deviceDirectory(FIRST_SERIAL).empty(); }, 10s));
  ASSERT_EQ(gadgetControl(std::string("replug ") + FIRST_SERIAL), "ok");
  ASSERT_TRUE(eventually([] { return !deviceDirectory(FIRST_SERIAL).empty(); }, 10s));
  EXPECT_GT(deviceNumber(FIRST_SERIAL), deviceNumber(SECOND_SERIAL));
  log.clear();
  canalHandle first = 0;
  ASSERT_TRUE(eventually([&] { return (first = channels_.open("1;00000000;500")) != 0; }, 10s));
  uint32_t deviceId = 0;
  EXPECT_EQ(CanalGetDeviceId(first, &deviceId), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(deviceId, 1u);
  EXPECT_TRUE(log.has("adapter for serial 00000000: " + adapterPath(FIRST_SERIAL))) << log.all();
}

bool pluggedBackIn(const char *serial, const char *parameters) {
  return gadgetControl(std::string("replug ") + serial) == "ok" &&
         eventually([&] { return CanalClose(CanalOpen(parameters, 0)) == CANAL_ERROR_SUCCESS; },
                    10s);
}

// Without a serial string an adapter is listed under its location, the bus and port as the
// kernel numbers them; the wildcard takes it once it is the only adapter present.
TEST_F(DescriptorSet, AnAdapterWithoutASerialIsListedUnderItsLocation) {
  const std::string bus = readFile(deviceDirectory(FIRST_SERIAL) + "/busnum");
  const std::string location = "0&" + bus + "-" + UNNAMED_ADAPTER_PORT;
  ASSERT_EQ(readFile(SYSFS_DEVICES + bus + "-" + UNNAMED_ADAPTER_PORT + "/idVendor"), "1209");
  for (const char *serial : {FIRST_SERIAL, SECOND_SERIAL}) {
    ASSERT_EQ(gadgetControl(std::string("unplug ") + serial), "ok");
    ASSERT_TRUE(eventually([&] { return deviceDirectory(serial).empty(); }, 10s));
  }
  LogLines log;
  const canalHandle handle = channels_.open("3;00000000;500");
  uint32_t deviceId = 0;
  if (handle != 0) {
    EXPECT_EQ(CanalGetDeviceId(handle, &deviceId), CANAL_ERROR_SUCCESS);
  }
  channels_.closeAll();
  EXPECT_TRUE(pluggedBackIn(FIRST_SERIAL, OPEN_FIRST_ADAPTER));
  EXPECT_TRUE(pluggedBackIn(SECOND_SERIAL, OPEN_SECOND_ADAPTER));
  ASSERT_NE(handle, 0);
  EXPECT_EQ(deviceId, 3u);
  EXPECT_TRUE(log.has("adapter for serial 00000000: " + adapterPath(location.c_str())))
      << log.all();
}

struct EndpointLayout {
  const char *name;
  const char *direction;
};

TEST_F(DescriptorSet, InterfaceZeroHasExactlyTheAdaptersLayout) {
  for (const char *serial : {FIRST_SERIAL, SECOND_SERIAL}) {
    SCOPED_TRACE(serial);
    const std::string device = deviceDirectory(serial);
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(readFile(device + "/version"), " 2.01");
    EXPECT_EQ(readFile(device + "/speed"), "12");
    EXPECT_EQ(readFile(device + "/bNumConfigurations"), "1");
    EXPECT_EQ(readFile(device + "/bNumInterfaces"), " 1");
    const std::string interface = device + "/" + device.substr(device.rfind('/') + 1) + ":1.0";
    EXPECT_EQ(readFile(interface + "/bInterfaceNumber"), "00");
    EXPECT_EQ(readFile(interface + "/bInterfaceClass"), "ff");
    EXPECT_EQ(readFile(interface + "/bNumEndpoints"), "02");
    EXPECT_EQ(entriesStarting(interface, "ep_"), (std::set<std::string>{"ep_01", "ep_81"}));
    for (const EndpointLayout endpoint : {EndpointLayout{"ep_01", "out"}, {"ep_81", "in"}}) {
      const std::string path = interface + "/" + endpoint.name;
      EXPECT_EQ(readFile(path + "/type"), "Bulk") << endpoint.name;
      EXPECT_EQ(readFile(path + "/direction"), endpoint.direction) << endpoint.name;
      EXPECT_EQ(readFile(path + "/wMaxPacketSize"), "0040") << endpoint.name;
    }
  }
}

// usbtest, loaded with the adapters' id as its module parameters, takes every interface of
// that id that no driver holds (its probe sends the device nothing). Its table has no entry
// for them and it takes no new_id, so it is loaded here rather than at boot.
class KernelDriver : public DescriptorSet {
protected:
  void SetUp() override {
    DescriptorSet::SetUp();
    std::ifstream modules("/lib/modules/load-order");
    std::string module;
    while (std::getline(modules, module) && module.find("/usbtest.ko") == std::string::npos) {
    }
    if (module.empty()) {
      GTEST_SKIP() << "the guest kernel has no usbtest module";
    }
    const std::string load = "insmod " + module + " vendor=0x1209 product=0x0001";
    ASSERT_EQ(std::system(load.c_str()), 0) << load;
    ASSERT_TRUE(eventually([] { return interfaceDriver(FIRST_SERIAL) == "usbtest"; }, 5s))
        << "bound: '" << interfaceDriver(FIRST_SERIAL) << "'";
  }
  void TearDown() override { (void)std::system("rmmod usbtest"); }
};

TEST_F(KernelDriver, IsDetachedWhileTheChannelHoldsTheInterfaceAndAttachedAgainAfter) {
  const canalHandle handle = channels_.open(OPEN_FIRST_ADAPTER);
  ASSERT_NE(handle, 0);
  EXPECT_EQ(interfaceDriver(FIRST_SERIAL), "usbfs") << "claimed through usbfs";
  EXPECT_EQ(channels_.open(OPEN_FIRST_ADAPTER), 0) << "a claimed adapter is not opened twice";
  EXPECT_EQ(channels_.close(handle), CANAL_ERROR_SUCCESS);
  EXPECT_TRUE(eventually([] { return interfaceDriver(FIRST_SERIAL) == "usbtest"; }, 5s))
      << "attached again: " << interfaceDriver(FIRST_SERIAL);
  const canalHandle again = channels_.open(OPEN_FIRST_ADAPTER);
  EXPECT_NE(again, 0) << "released: it opens again";
  EXPECT_EQ(channels_.close(again), CANAL_ERROR_SUCCESS);
}

} // namespace
} // namespace canalusb::qemu::redir
