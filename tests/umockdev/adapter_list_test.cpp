// libcanalusb-list over emulated devices: the adapters present, in bus order, found without a
// channel opened to any of them; and python-can's detect_available_configs("canal") over it,
// run as a program of its own on the same testbed.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulated_adapter.h"

namespace canalusb::umockdev_test {
namespace {

constexpr uint8_t TYPE_MASK = 0x60;
constexpr uint8_t TYPE_CLASS = 0x20;

using ListAdapters = int32_t (*)(char *, uint32_t);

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

  std::string listing() {
    const int32_t length = list_(nullptr, 0);
    EXPECT_GE(length, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    EXPECT_EQ(list_(text.data(), static_cast<uint32_t>(text.size())), length);
    text.resize(static_cast<size_t>(length));
    return text;
  }

  Testbed *testbed_ = nullptr;
  ListAdapters list_ = nullptr;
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
// The interpreter inherits the testbed (umockdev's preload library and directory), so the
// plugin lists the emulated adapters through the real driver and listing library.
TEST_F(AdapterListTest, PythonCanDetectsTheAdaptersAndOpensOne) {
  plug(u"ABCDEF01", 7);
  plug(u"12345678");
  // The package is on the path, not installed: its entry point is named to python-can here.
  const std::string script =
      "import can; can.interfaces.BACKENDS['canal'] = ('can_canal', 'CanalBus'); "
      "configs = can.detect_available_configs('canal'); "
      "print([c['channel'] for c in configs if c['driver'] == 'canalusb']); "
      "from can_canal import CanalBus; config = dict(configs[0]); del config['interface']; "
      "bus = CanalBus(**config); print(bus.channel_info); bus.shutdown()";
  const std::string command = "env -u CANALUSB_SIM PYTHONPATH=" CANALUSB_PYTHON_PACKAGE
                              " LD_LIBRARY_PATH=" CANALUSB_DRIVER_DIR
                              " ASAN_OPTIONS=detect_leaks=0 " CANALUSB_TEST_PYTHON " -c \"" +
                              script + "\" 2>&1";
  std::unique_ptr<FILE, int (*)(FILE *)> output(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(output, nullptr);
  std::string text;
  std::array<char, 256> chunk{};
  while (fgets(chunk.data(), chunk.size(), output.get()) != nullptr) {
    text += chunk.data();
  }
  EXPECT_EQ(text, "['*;ABCDEF01;500', '*;12345678;500']\n7;ABCDEF01;500\n");
}
#endif

} // namespace
} // namespace canalusb::umockdev_test
