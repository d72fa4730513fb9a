// libcanalusb-list over emulated devices: the adapters present, in bus order, found without a
// channel opened to any of them; and python-can's detect_available_configs("canal") over it,
// run as a program of its own on the same testbed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter_listing.h"
#include "emulated_adapter.h"

namespace canalusb::umockdev_test {
namespace {

constexpr uint8_t TYPE_MASK = 0x60;
constexpr uint8_t TYPE_CLASS = 0x20;

using testing::ListAdapters;
using GetAdapterDeviceId = int32_t (*)(const char *, int32_t *);

std::string pathOf(const std::string &serial) {
  return "\\\\?\\usb#vid_1209&pid_0001#" + serial + "#{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";
}

class AdapterListTest : public ::testing::Test {
protected:
  void SetUp() override {
    testbed_ = Testbed::get();
    if (testbed_ == nullptr) {
      GTEST_SKIP() << "umockdev is not available (libumockdev-preload.so.0 not loaded)";
    }
    // Loaded once and kept, as applications do: its libusb session lives as long as it does.
    static void *const library = dlopen(CANALUSB_LIST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    list_ = reinterpret_cast<ListAdapters>(dlsym(library, "canalusbListAdapters"));
    ASSERT_NE(list_, nullptr);
    deviceId_ = reinterpret_cast<GetAdapterDeviceId>(dlsym(library, "canalusbGetAdapterDeviceId"));
    ASSERT_NE(deviceId_, nullptr);
  }

  void TearDown() override { adapters_.clear(); }

  EmulatedAdapter &plug(const char16_t *serial, uint32_t deviceId = 0) {
    AdapterOptions options;
    options.shape.serial = serial;
    options.deviceId = deviceId;
    adapters_.push_back(std::make_unique<EmulatedAdapter>(*testbed_, options));
    EXPECT_TRUE(adapters_.back()->plugged());
    return *adapters_.back();
  }

  std::string listing() { return testing::listingText(list_); }

  Testbed *testbed_ = nullptr;
  ListAdapters list_ = nullptr;
  GetAdapterDeviceId deviceId_ = nullptr;
  std::vector<std::unique_ptr<EmulatedAdapter>> adapters_;
};

TEST_F(AdapterListTest, ListsThePresentAdaptersWithoutOpeningAChannel) {
  EXPECT_EQ(listing(), "");
  EmulatedAdapter &first = plug(u"ABCDEF01");
  EmulatedAdapter &second = plug(u"12345678");
  EXPECT_EQ(listing(), pathOf("ABCDEF01") + "\n" + pathOf("12345678") + "\n");
  for (const EmulatedAdapter *adapter : {&first, &second}) {
    for (const ControlRecord &request : adapter->controlRequests()) {
      EXPECT_NE(request.setup[0] & TYPE_MASK, TYPE_CLASS) << "an adapter command was sent";
    }
    EXPECT_TRUE(adapter->outPackets().empty());
    EXPECT_EQ(adapter->waitingInTransfers(), 0u);
  }
  second.unplug();
  EXPECT_EQ(listing(), pathOf("ABCDEF01") + "\n");
}

TEST_F(AdapterListTest, TheDeviceIdIsAskedOfTheAdapterWithOneRequestAndItsReadBack) {
  EmulatedAdapter &first = plug(u"ABCDEF01", 7);
  EmulatedAdapter &second = plug(u"12345678", 300);
  int32_t id = -99;
  EXPECT_EQ(deviceId_("12345678", &id), 0);
  EXPECT_EQ(id, 300);
  std::vector<unsigned> classRequests;
  for (const ControlRecord &request : second.controlRequests()) {
    if ((request.setup[0] & TYPE_MASK) == TYPE_CLASS) {
      classRequests.push_back(request.setup[1]);
    }
  }
  EXPECT_EQ(classRequests, (std::vector<unsigned>{0x17, 0x20}));
  EXPECT_TRUE(second.outPackets().empty());
  EXPECT_EQ(deviceId_("ABCDEF01", &id), 0);
  EXPECT_EQ(id, 7);
  EXPECT_TRUE(first.outPackets().empty());

  id = -99;
  EXPECT_EQ(deviceId_("NOSUCHAD", &id), -1);
  EXPECT_EQ(deviceId_("ABCDEF0123456", &id), -1);
  EXPECT_EQ(deviceId_(nullptr, &id), -1);
  EXPECT_EQ(deviceId_("ABCDEF01", nullptr), -1);
  EXPECT_EQ(id, -99) << "nothing written on a failure";
}

TEST_F(AdapterListTest, ABufferTooSmallGetsTheLengthAndNothingWritten) {
  plug(u"ABCDEF01");
  const std::string whole = pathOf("ABCDEF01") + "\n";
  std::array<char, 16> small{};
  small.fill('x');
  EXPECT_EQ(list_(small.data(), static_cast<uint32_t>(small.size())),
            static_cast<int32_t>(whole.size()));
  EXPECT_EQ(std::string(small.data(), small.size()), std::string(small.size(), 'x'));
  std::vector<char> exact(whole.size(), 'x'); // no room for the terminator
  EXPECT_EQ(list_(exact.data(), static_cast<uint32_t>(exact.size())),
            static_cast<int32_t>(whole.size()));
  EXPECT_EQ(exact.front(), 'x');
}

#ifdef CANALUSB_TEST_PYTHON
// Runs the interpreter on script with this process's environment (umockdev's preload library
// and testbed directory among it) and the package on its path, started directly: a shell may
// not run under a sanitizer's preloaded runtime. Standard output and error, and the status.
std::pair<std::string, int> runPython(const std::string &script) {
  std::vector<std::string> variables = {"PYTHONPATH=" CANALUSB_PYTHON_PACKAGE,
                                        "LD_LIBRARY_PATH=" CANALUSB_DRIVER_DIR,
                                        "ASAN_OPTIONS=detect_leaks=0"};
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (name != "PYTHONPATH" && name != "LD_LIBRARY_PATH" && name != "ASAN_OPTIONS" &&
        name != "CANALUSB_SIM") {
      variables.push_back(variable);
    }
  }
  std::vector<char *> envp;
  for (std::string &variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  std::string python = CANALUSB_TEST_PYTHON;
  std::string flag = "-c";
  std::string code = script;
  char *argv[] = {python.data(), flag.data(), code.data(), nullptr};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return {"pipe failed", -1};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  std::array<char, 256> chunk{};
  ssize_t got = 0;
  while (spawned == 0 && (got = read(pipeFds[0], chunk.data(), chunk.size())) > 0) {
    text.append(chunk.data(), static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = -1;
  if (spawned == 0) {
    waitpid(child, &status, 0);
  }
  return {text, status};
}

// The interpreter inherits the testbed, so the plugin lists the emulated adapters through the
// real driver and listing library.
TEST_F(AdapterListTest, PythonCanDetectsTheAdaptersAndOpensOne) {
  plug(u"ABCDEF01", 7);
  plug(u"12345678");
  // The package is on the path, not installed: its entry point is named to python-can here.
  const auto [text, status] =
      runPython("import can; can.interfaces.BACKENDS['canal'] = ('can_canal', 'CanalBus')\n"
                "configs = can.detect_available_configs('canal')\n"
                "print([c['channel'] for c in configs if c['driver'] == 'canalusb'])\n"
                "from can_canal import CanalBus\n"
                "config = dict(configs[0]); del config['interface']\n"
                "with CanalBus(**config) as bus: print(bus.channel_info)\n");
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "['*;ABCDEF01;500', '*;12345678;500']\n7;ABCDEF01;500\n");
}
#endif

} // namespace
} // namespace canalusb::umockdev_test
