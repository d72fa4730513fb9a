// Finding the adapter by its serial piece among the listed interfaces, and opening and
// closing it, against the scriptable fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "canalusb/canalusb_log.h"
#include "failing_allocation.h"
#include "fake_usb_platform.h"
#include "usb/device_discovery.h"

namespace {

using canalusb::closeDevice;
using canalusb::DEVICE_PATH_BYTES;
using canalusb::DEVICE_PATH_CHARS;
using canalusb::findDevicePath;
using canalusb::HRESULT_T;
using canalusb::listInterfacePaths;
using canalusb::NOT_FOUND_RESULT;
using canalusb::openDevice;
using canalusb::UsbDevice;
using canalusb::testing::FakeUsbPlatform;
using Paths = std::vector<std::string>;

// Checks how an adapter is chosen from the platform's interface list and how it is then opened,
// logged and closed. The tests script the fake with interface paths and failures, run the
// discovery calls, and compare the result code, the stored path and the calls the fake recorded.
// Table tests run many cases on one fixture, so each case resets the fake first. Where it matters
// whether a path was written at all, the buffer starts out filled with a marker character.
constexpr HRESULT_T CUT_PATH = canalusb::STRSAFE_E_INSUFFICIENT_BUFFER_RESULT;
constexpr HRESULT_T OUT_OF_MEMORY = canalusb::E_OUTOFMEMORY_RESULT;
constexpr HRESULT_T E_FAIL = static_cast<HRESULT_T>(0x80004005u);
constexpr char16_t UNTOUCHED = u'~';
const std::string GUID = "{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";

// Splits at # into four pieces, of which the third, the serial, is the one the search compares.
// With an eight-character serial the path has 73 characters and the serial starts at index 26.
std::string adapterPath(const std::string &serial, const std::string &pid = "0001") {
  return R"(\\?\usb#vid_1209&pid_)" + pid + "#" + serial + "#" + GUID;
}

// An adapter path padded with a fourth piece to exactly `units` characters.
std::string pathOfLength(const std::string &serial, size_t units) {
  // An eight-character serial gives 74 characters here, so 259 adds 185 of padding. units must not
  // be smaller than that length, or the unsigned subtraction wraps.
  std::string path = adapterPath(serial) + "#";
  return path + std::string(units - path.size(), 'p');
}

std::u16string widen(const std::string &ascii) {
  return {ascii.begin(), ascii.end()};
}

// A null-terminated UTF-16 serial. The zeroed array supplies the terminator and the loop bound
// keeps the last unit free for it, so text beyond 11 characters is dropped.
struct Serial {
  char16_t units[12] = {};
  explicit Serial(const std::string &ascii) {
    for (size_t i = 0; i < ascii.size() && i + 1 < std::size(units); ++i) {
      units[i] = static_cast<char16_t>(ascii[i]);
    }
  }
};

UsbDevice untouchedDevice() {
  UsbDevice device;
  // Fills the whole array and leaves no null, so even a lone terminator written by a call is
  // noticed by pathUntouched.
  std::fill(std::begin(device.devicePath), std::end(device.devicePath), UNTOUCHED);
  return device;
}

bool pathUntouched(const UsbDevice &device) {
  return std::all_of(std::begin(device.devicePath), std::end(device.devicePath),
                     [](char16_t unit) { return unit == UNTOUCHED; });
}

// Reads devicePath up to its first null, so it needs a path that was written: the marker fill of
// untouchedDevice has no terminator.
bool pathEquals(const UsbDevice &device, const std::string &expected) {
  return std::u16string(device.devicePath) == widen(expected);
}

class Discovery : public ::testing::Test {
protected:
  FakeUsbPlatform fake;

  void TearDown() override {
    // The failure counter is global to the test binary; disarming it keeps a failure that never
    // fell due from hitting a later test.
    canalusb::testing::failNothrowArrayAllocation(0);
    EXPECT_TRUE(fake.allHandlesReleased());
  }
};

TEST_F(Discovery, PicksTheAdapterByItsSerialPiece) {
  const Paths two = {adapterPath("ABCDEF01"), adapterPath("A1B2C3D4")};
  const std::string twoPieces = R"(\\?\usb#vid_1209&pid_0001)";
  const std::string serialAsSecondPiece = R"(\\?\usb#A1B2C3D4)";
  // Empty pieces do not count: despite the leading # and the runs, the serial is still the third
  // piece.
  const std::string hashRuns = R"(#\\?\usb##vid_1209&pid_0001###A1B2C3D4##)" + GUID;
  // The serial starts at index 269 (8 + 260 + 1), beyond the 259 characters a device path holds,
  // so it is not found although it is the third piece of the full path.
  const std::string serialPastTheCut = R"(\\?\usb#)" + std::string(260, 'h') + "#A1B2C3D4#" + GUID;
  const std::string longPath = pathOfLength("A1B2C3D4", 300);

  // opened and devicePath differ in one case only: a path too long to store leaves its first 259
  // characters in devicePath, yet no device is opened.
  struct Case {
    const char *name;
    Paths paths;
    std::string serial;
    HRESULT_T result;
    std::optional<std::string> opened;     // the path opened; none: nothing opened
    std::optional<std::string> devicePath; // none: devicePath untouched
  };
  // The two wildcard serials take the first listed path, whatever its pieces, and are recognised
  // exactly: lower-case ed000200 is an ordinary serial. Other serials need a third piece equal in
  // length and case, and the first such path wins.
  const Case cases[] = {
      {"none present", {}, "A1B2C3D4", NOT_FOUND_RESULT, {}, {}},
      {"none present, wildcard", {}, "00000000", NOT_FOUND_RESULT, {}, {}},
      {"second by serial", two, "A1B2C3D4", 0, two[1], two[1]},
      {"first by serial", two, "ABCDEF01", 0, two[0], two[0]},
      {"wildcard 00000000", two, "00000000", 0, two[0], two[0]},
      {"wildcard ED000200", two, "ED000200", 0, two[0], two[0]},
      {"ed000200 is no wildcard", two, "ed000200", NOT_FOUND_RESULT, {}, {}},
      {"ed000200 as a real serial",
       {two[0], adapterPath("ed000200")},
       "ed000200",
       0,
       adapterPath("ed000200"),
       adapterPath("ed000200")},
      {"duplicates take the first",
       {adapterPath("ABCDEF01", "0001"), adapterPath("ABCDEF01", "0002")},
       "ABCDEF01",
       0,
       adapterPath("ABCDEF01", "0001"),
       adapterPath("ABCDEF01", "0001")},
      {"longer serial piece", {adapterPath("ABCDEF01X")}, "ABCDEF01", NOT_FOUND_RESULT, {}, {}},
      {"shorter serial piece", {adapterPath("ABCDEF0")}, "ABCDEF01", NOT_FOUND_RESULT, {}, {}},
      {"case differs", {adapterPath("abcdef01")}, "ABCDEF01", NOT_FOUND_RESULT, {}, {}},
      {"two pieces never match by serial",
       {serialAsSecondPiece},
       "A1B2C3D4",
       NOT_FOUND_RESULT,
       {},
       {}},
      {"two pieces are skipped", {twoPieces, two[1]}, "A1B2C3D4", 0, two[1], two[1]},
      {"two pieces match a wildcard", {twoPieces, two[1]}, "00000000", 0, twoPieces, twoPieces},
      {"runs of # separate like one", {hashRuns}, "A1B2C3D4", 0, hashRuns, hashRuns},
      {"259 characters fit",
       {pathOfLength("A1B2C3D4", 259)},
       "A1B2C3D4",
       0,
       pathOfLength("A1B2C3D4", 259),
       pathOfLength("A1B2C3D4", 259)},
      {"longer than 259 characters is cut",
       {longPath},
       "A1B2C3D4",
       CUT_PATH,
       {},
       longPath.substr(0, 259)},
      {"serial beyond the cut", {serialPastTheCut}, "A1B2C3D4", NOT_FOUND_RESULT, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.setInterfacePaths(c.paths);
    UsbDevice device = untouchedDevice();
    device.deviceOpen = 1; // a stale flag is cleared before anything else
    EXPECT_EQ(openDevice(fake, device, Serial(c.serial).units), c.result);
    EXPECT_EQ(device.deviceOpen, c.result == 0 ? 1 : 0);
    EXPECT_EQ(fake.openedPaths(), c.opened ? Paths{*c.opened} : Paths{});
    if (c.devicePath) {
      EXPECT_TRUE(pathEquals(device, *c.devicePath));
    } else {
      EXPECT_TRUE(pathUntouched(device));
    }
    // Also runs after a failed open, where it must cope with a device that holds nothing.
    closeDevice(fake, device);
    EXPECT_TRUE(fake.allHandlesReleased());
  }
}

TEST_F(Discovery, ListsEveryPresentPathInTheOrderGiven) {
  const Paths three = {adapterPath("ABCDEF01"), R"(\\?\usb#vid_1209&pid_0001)",
                       adapterPath("A1B2C3D4")};
  struct Case {
    const char *name;
    Paths paths;
    int bufferSmallRounds;
    uint32_t failingList; // 0: the list query succeeds
    HRESULT_T result;
  };
  const Case cases[] = {
      {"none present", {}, 0, 0, 0},
      {"every path, serial or not", three, 0, 0, 0},
      {"asked again while the list grows", three, 3, 0, 0},
      {"the list query fails", three, 0, canalusb::CR_FAILURE_CODE, E_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.setInterfacePaths(c.paths);
    fake.answerBufferSmall(c.bufferSmallRounds);
    if (c.failingList != 0) {
      fake.failList(c.failingList);
      // Mapping the code to Win32 error 0 must not turn the failure into a success; E_FAIL is
      // expected instead.
      fake.mapCr(c.failingList, 0);
    }
    // Old contents must be replaced, and after a failure the list must be empty rather than keep
    // them.
    std::vector<std::u16string> listed = {u"left from before"};
    EXPECT_EQ(listInterfacePaths(fake, listed), c.result);
    std::vector<std::u16string> expected;
    if (c.result == 0) {
      for (const std::string &path : c.paths) {
        expected.push_back(widen(path));
      }
    }
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(fake.openedPaths().empty());
  }
}

TEST_F(Discovery, CapacityBoundsTheCopiedPath) {
  const std::string path = adapterPath("A1B2C3D4");
  fake.setInterfacePaths({path});
  char16_t dest[DEVICE_PATH_CHARS];
  std::fill(std::begin(dest), std::end(dest), UNTOUCHED);
  // Capacity counts bytes: 20 bytes are ten char16_t units, so nine characters and the null. The
  // result is a cut path and not a missing one, so the serial at index 26 is matched even though
  // it does not fit into dest.
  EXPECT_EQ(findDevicePath(fake, dest, 20, Serial("A1B2C3D4").units), CUT_PATH);
  EXPECT_EQ(std::u16string(dest), widen(path.substr(0, 9)));
  EXPECT_EQ(dest[10], UNTOUCHED);
}

TEST_F(Discovery, RetriesWhileTheListGrowsBetweenTheQueries) {
  const std::string path = adapterPath("A1B2C3D4");
  // A list answered as too small leads back to the size query, so each extra round adds one call
  // to both counters. The 25 rounds show that there is no low retry limit.
  for (const int rounds : {1, 25}) {
    SCOPED_TRACE(rounds);
    fake.reset();
    fake.setInterfacePaths({path});
    fake.answerBufferSmall(rounds);
    char16_t dest[DEVICE_PATH_CHARS] = {};
    EXPECT_EQ(findDevicePath(fake, dest, DEVICE_PATH_BYTES, Serial("A1B2C3D4").units), 0);
    EXPECT_EQ(std::u16string(dest), widen(path));
    EXPECT_EQ(fake.listSizeCalls(), rounds + 1);
    EXPECT_EQ(fake.listCalls(), rounds + 1);
  }
}

TEST_F(Discovery, ListQueryFailuresMapThroughTheWin32Code) {
  constexpr uint32_t CR_FAILURE = canalusb::CR_FAILURE_CODE;
  constexpr uint32_t CR_INVALID_POINTER = 0x18;
  struct Case {
    const char *name;
    bool sizeQueryFails;
    uint32_t crCode;
    std::optional<uint32_t> mapsTo; // none: the platform answers the default
    HRESULT_T result;
  };
  // Win32 error n becomes 0x80070000 + n: 31 is 0x1F and gives 0x8007001F. A code without a
  // mapping takes the default passed by the caller, error 13, and gives 0x8007000D.
  const Case cases[] = {
      {"size query, mapped", true, CR_FAILURE, 31u, static_cast<HRESULT_T>(0x8007001Fu)},
      {"size query, default", true, CR_INVALID_POINTER, {}, static_cast<HRESULT_T>(0x8007000Du)},
      {"list query, mapped", false, CR_FAILURE, 31u, static_cast<HRESULT_T>(0x8007001Fu)},
      {"list query, default", false, CR_INVALID_POINTER, {}, static_cast<HRESULT_T>(0x8007000Du)},
      {"mapped to 0 still fails", false, CR_FAILURE, 0u, E_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.setInterfacePaths({adapterPath("A1B2C3D4")});
    if (c.sizeQueryFails) {
      fake.failListSize(c.crCode);
    } else {
      fake.failList(c.crCode);
    }
    if (c.mapsTo) {
      fake.mapCr(c.crCode, *c.mapsTo);
    }
    UsbDevice device = untouchedDevice();
    EXPECT_EQ(openDevice(fake, device, Serial("A1B2C3D4").units), c.result);
    EXPECT_EQ(fake.lastMapDefault(), canalusb::WIN32_ERROR_INVALID_DATA);
    // A failed size query ends the search before the list itself is asked for.
    EXPECT_EQ(fake.listCalls(), c.sizeQueryFails ? 0 : 1);
    EXPECT_TRUE(pathUntouched(device));
    EXPECT_TRUE(fake.openedPaths().empty());
  }
}

// Leaks on these paths are caught by the sanitizer builds.
TEST_F(Discovery, OutOfMemoryIsAResult) {
  // failingAllocation counts nothrow array allocations from the moment of arming. With no extra
  // round the first is the list buffer, made before the list query, and the second the scratch
  // buffer, made after it. With one extra round the second is the new list buffer, so that failure
  // too comes after one list query.
  struct Case {
    const char *name;
    int bufferSmallRounds;
    int failingAllocation;
    int listCalls;
  };
  const Case cases[] = {
      {"list buffer", 0, 1, 0},
      {"scratch buffer", 0, 2, 1},
      {"list buffer of the second round", 1, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.setInterfacePaths({adapterPath("A1B2C3D4")});
    fake.answerBufferSmall(c.bufferSmallRounds);
    UsbDevice device = untouchedDevice();
    // Armed directly before the call, so that the count starts with the allocations of openDevice.
    canalusb::testing::failNothrowArrayAllocation(c.failingAllocation);
    EXPECT_EQ(openDevice(fake, device, Serial("A1B2C3D4").units), OUT_OF_MEMORY);
    canalusb::testing::failNothrowArrayAllocation(0);
    EXPECT_EQ(fake.listCalls(), c.listCalls);
    EXPECT_TRUE(pathUntouched(device));
    EXPECT_EQ(device.deviceOpen, 0);
  }
}

TEST_F(Discovery, OpenFailuresLeaveNothingOpen) {
  struct Case {
    const char *name;
    bool fileFails;
    uint32_t error;
    HRESULT_T result;
    std::vector<std::string> openingCalls;
  };
  // A file that did not open leaves nothing to undo, while a failed initialisation must close the
  // file already opened. Error 0 gives no usable reason, hence E_FAIL.
  const Case cases[] = {
      {"device file", true, 2, static_cast<HRESULT_T>(0x80070002u), {"openDeviceFile"}},
      {"device file without a reason", true, 0, E_FAIL, {"openDeviceFile"}},
      {"interface",
       false,
       5,
       static_cast<HRESULT_T>(0x80070005u),
       {"openDeviceFile", "initialize", "closeDeviceFile"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.setInterfacePaths({adapterPath("A1B2C3D4")});
    if (c.fileFails) {
      fake.failOpenFile(c.error);
    } else {
      fake.failInitialize(c.error);
    }
    UsbDevice device;
    EXPECT_EQ(openDevice(fake, device, Serial("A1B2C3D4").units), c.result);
    EXPECT_EQ(device.deviceOpen, 0);
    std::vector<std::string> log = fake.callLog();
    log.erase(log.begin(), log.begin() + 2); // the size and list queries
    EXPECT_EQ(log, c.openingCalls);
    EXPECT_TRUE(fake.allHandlesReleased());
    closeDevice(fake, device);
    // Closing after a failed open adds no call: the log still holds the two queries and the
    // opening calls.
    EXPECT_EQ(fake.callLog().size(), c.openingCalls.size() + 2);
  }
}

// Log handler whose context pointer is the vector to fill. push_back copies the text into a
// string, so line need not outlive the call.
void collectLine(int, const char *line, void *lines) {
  static_cast<std::vector<std::string> *>(lines)->push_back(line);
}

TEST_F(Discovery, AFailedOpenIsLoggedWithItsCauseInWords) {
  struct Case {
    bool fileFails;
    uint32_t error;
    std::string line;
  };
  const std::string path = adapterPath("A1B2C3D4");
  // Errors 5 and 170 are worded as an adapter in use, 2 and 22 as one that vanished, and 31 gets
  // the general wording.
  const Case cases[] = {
      {true, 5,
       "the adapter is in use by another program (opening the device file " + path +
           ", Win32 error 5)"},
      {true, 170,
       "the adapter is in use by another program (opening the device file " + path +
           ", Win32 error 170)"},
      {true, 2, "the adapter vanished (opening the device file " + path + ", Win32 error 2)"},
      {false, 22, "the adapter vanished (initialising WinUSB on " + path + ", Win32 error 22)"},
      {true, 31, "the system refused (opening the device file " + path + ", Win32 error 31)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    fake.reset();
    fake.setInterfacePaths({path});
    if (c.fileFails) {
      fake.failOpenFile(c.error);
    } else {
      fake.failInitialize(c.error);
    }
    std::vector<std::string> lines;
    // lines lives for one case only, so the handler must be taken out again before the case ends;
    // the check in between is non-fatal so that this is reached.
    ASSERT_EQ(canalusbSetLogHandler(collectLine, &lines, CANALUSB_LOG_ERROR), 0);
    UsbDevice device;
    EXPECT_LT(openDevice(fake, device, Serial("A1B2C3D4").units), 0);
    ASSERT_EQ(canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"canalusb: error: opening adapter A1B2C3D4 failed: " +
                                              c.line});
  }
}

TEST_F(Discovery, CloseReleasesInterfaceThenFileOnce) {
  fake.setInterfacePaths({adapterPath("A1B2C3D4")});
  UsbDevice device;
  closeDevice(fake, device); // never opened
  EXPECT_TRUE(fake.callLog().empty());

  ASSERT_EQ(openDevice(fake, device, Serial("A1B2C3D4").units), 0);
  EXPECT_EQ(device.deviceOpen, 1);
  EXPECT_NE(device.interfaceHandle, nullptr);
  EXPECT_NE(device.fileHandle, nullptr);
  EXPECT_EQ(fake.openInterfaceCount(), 1);
  EXPECT_EQ(fake.openFileCount(), 1);

  const size_t before = fake.callLog().size();
  closeDevice(fake, device);
  closeDevice(fake, device); // closed already
  const std::vector<std::string> log = fake.callLog();
  // The interface is freed before the file beneath it is closed, and the second close adds no
  // call.
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{"free", "closeDeviceFile"}));
  EXPECT_EQ(device.deviceOpen, 0);
  EXPECT_TRUE(pathEquals(device, adapterPath("A1B2C3D4"))); // the last match is kept
}

} // namespace
