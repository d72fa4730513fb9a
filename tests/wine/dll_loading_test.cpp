// The Windows loader's view of the DLLs: the drivers load and their exports answer when called
// through their ordinals, and every DLL shipped carries the project's version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "canalusb/canal.h"

namespace {

// path is what gets loaded or inspected, fileName is compared with the OriginalFilename resource
// string, and testName ends the name of the test.
struct DriverDll {
  const wchar_t *path;
  const wchar_t *fileName;
  const char *testName;
};

// GoogleTest wants these names unique and free of dots, so the file names themselves would not do.
std::string testNameOf(const ::testing::TestParamInfo<DriverDll> &info) {
  return info.param.testName;
}

// Adjacent literals are joined, so the L prefix makes the path from the macro wide as well.
const DriverDll DRIVER_DLLS[] = {
    {L"" CANALUSB_DLL_PATH, L"canalusb.dll", "Driver"},
    {L"" CANALUSB_SIM_DLL_PATH, L"canalusb-sim.dll", "SimDriver"},
};

class DriverDllTest : public ::testing::TestWithParam<DriverDll> {
protected:
  void SetUp() override {
    module_ = LoadLibraryW(GetParam().path);
    ASSERT_NE(module_, nullptr) << "LoadLibraryW failed with " << GetLastError();
  }
  void TearDown() override {
    // TearDown() runs even when the assertion in SetUp() has failed, and then there is no module
    // to free.
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }

  // Function must match the export's real signature, as nothing checks it. MAKEINTRESOURCEA
  // carries the ordinal in the name argument, so the lookup goes by number. A missing ordinal
  // gives null, which the tests would then call.
  template <typename Function> Function byOrdinal(uint16_t ordinal) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void *>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal))));
  }

  HMODULE module_ = nullptr;
};

TEST_P(DriverDllTest, ConstantAnswersThroughOrdinals) {
  // The channel table exists as soon as the DLL is attached: per-handle calls are answered.
  EXPECT_EQ(byOrdinal<decltype(&CanalGetLevel)>(3)(0), 1u);
  EXPECT_EQ(byOrdinal<decltype(&CanalSetBaudrate)>(13)(0, 500), CANAL_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(byOrdinal<decltype(&CanalGetVersion)>(14)(), 917505u);
  EXPECT_EQ(byOrdinal<decltype(&CanalGetDllVersion)>(15)(), 65537u);
  EXPECT_EQ(byOrdinal<decltype(&CanalGetVendorString)>(16)(), nullptr);
  // This test opens no channel, so these handles belong to none and the calls must report an
  // error.
  EXPECT_EQ(byOrdinal<decltype(&CanalClose)>(2)(1681), CANAL_ERROR_MEMORY);
  EXPECT_EQ(byOrdinal<decltype(&CanalDataAvailable)>(8)(1809), CANAL_ERROR_MEMORY);
}

INSTANTIATE_TEST_SUITE_P(Dlls, DriverDllTest, ::testing::ValuesIn(DRIVER_DLLS), testNameOf);

// Every DLL shipped: the drivers and the adapter listing.
const DriverDll SHIPPED_DLLS[] = {
    DRIVER_DLLS[0],
    DRIVER_DLLS[1],
    {L"" CANALUSB_LIST_DLL_PATH, L"canalusb-list.dll", "Listing"},
};

class ShippedDllTest : public ::testing::TestWithParam<DriverDll> {};

TEST_P(ShippedDllTest, CarriesTheProjectVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(GetParam().path, &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  // Must outlive every use of fixed and of the strings below: VerQueryValueW returns pointers into
  // this block, not copies.
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(GetParam().path, 0, size, info.data()));

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixedLength = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &fixedLength));
  ASSERT_GE(fixedLength, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The major number fills the high 16 bits and the minor the low 16: 1.2 would be 0x00010002.
  EXPECT_EQ(fixed->dwFileVersionMS, (CANALUSB_VERSION_MAJOR << 16u) | CANALUSB_VERSION_MINOR);
  // The patch number fills the high half and the low half is zero: patch 3 would be 0x00030000.
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(CANALUSB_VERSION_PATCH) << 16u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  // Looks a key up in the one string table that the path names. A missing key gives an empty
  // string instead of a read through a null pointer.
  const auto text = [&](const wchar_t *key) {
    wchar_t *value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void **>(&value), &length)) {
      return std::wstring();
    }
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"FileVersion"), L"" CANALUSB_VERSION_STRING);
  EXPECT_EQ(text(L"ProductVersion"), L"" CANALUSB_VERSION_STRING);
  EXPECT_EQ(text(L"OriginalFilename"), GetParam().fileName);
}

INSTANTIATE_TEST_SUITE_P(Dlls, ShippedDllTest, ::testing::ValuesIn(SHIPPED_DLLS), testNameOf);

} // namespace
