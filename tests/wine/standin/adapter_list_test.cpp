// canalusb-list.dll over the stand-in cfgmgr32.dll and winusb.dll: the adapters present, in
// the order the Configuration Manager lists them, found without opening any of them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_listing.h"
#include "interface_list.h"
#include "standin_host.h"

namespace {

using canalusb::testing::ListAdapters;

// The fourth "#" piece expected of each listed path.
constexpr const char16_t *CLASS_PIECE = u"{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";

HMODULE listingDll() {
  // Loaded once and never freed, so the tests share one copy of the DLL. A failed load stays null,
  // and SetUp() then fails each test.
  static const HMODULE module = LoadLibraryW(L"" CANALUSB_LIST_DLL_PATH);
  return module;
}

class AdapterListTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(listingDll(), nullptr) << "LoadLibraryW failed with " << GetLastError();
    list_ = reinterpret_cast<ListAdapters>(
        reinterpret_cast<void *>(GetProcAddress(listingDll(), "canalusbListAdapters")));
    ASSERT_NE(list_, nullptr);
    ASSERT_NE(canalusb::standin::loadedHost().reset, nullptr)
        << "canalusb-list.dll did not load the stand-in winusb.dll (WINEDLLOVERRIDES must "
           "select it)";
  }

  // Replaces the hosted adapters by those in a comma-separated list, each entry starting with the
  // serial before its colon. Zero means success.
  static int reset(const char *adapters) { return canalusb::standin::loadedHost().reset(adapters); }

  std::string listing() { return canalusb::testing::listingText(list_); }

  // The serial piece of every listed line, after checking each line's form.
  std::vector<std::string> listedSerials() {
    // The checks are EXPECT ones, since a fatal assertion cannot be used in a function that
    // returns a value. A line without four pieces is reported and left out of the result.
    std::vector<std::string> serials;
    const std::string text = listing();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not ended";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.rfind("\\\\?\\", 0), 0u);
      const std::vector<std::u16string> pieces =
          canalusb::testing::piecesOf(std::u16string(line.begin(), line.end()));
      EXPECT_EQ(pieces.size(), 4u);
      if (pieces.size() == 4) {
        EXPECT_EQ(pieces[3], CLASS_PIECE);
        serials.emplace_back(pieces[2].begin(), pieces[2].end());
      }
    }
    return serials;
  }

  ListAdapters list_ = nullptr;
};

TEST_F(AdapterListTest, ExportIsAtItsOrdinal) {
  // The name and ordinal 1 must lead to the same function, so callers may use either.
  EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(listingDll(), MAKEINTRESOURCEA(1))),
            reinterpret_cast<void *>(list_));
}

TEST_F(AdapterListTest, ListsThePresentAdaptersInOrderWithoutOpeningThem) {
  using Serials = std::vector<std::string>;
  struct Case {
    const char *adapters;
    Serials serials;
  };
  // The second set is sorted neither by serial nor by the number after the colon, so a listing
  // that sorted its entries would fail.
  const Case cases[] = {
      {"ABCDEF01:1,A1B2C3D4:2", {"ABCDEF01", "A1B2C3D4"}},
      {"A1B2C3D4:2,ABCDEF01:1,0000C0DE:3", {"A1B2C3D4", "ABCDEF01", "0000C0DE"}},
      {"SIM00001:1", {"SIM00001"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.adapters);
    ASSERT_EQ(reset(c.adapters), 0);
    EXPECT_EQ(listedSerials(), c.serials);
    // The stand-in refuses a new set while any adapter is open.
    EXPECT_EQ(reset(c.adapters), 0) << "listing left an adapter open";
  }
}

TEST_F(AdapterListTest, AnUnpluggedAdapterIsNoLongerListed) {
  ASSERT_EQ(reset("ABCDEF01:1,A1B2C3D4:2,0000C0DE:3"), 0);
  // Takes out the middle adapter first: the outer two must remain, in their order. Once all are
  // gone the listing is empty text.
  ASSERT_EQ(canalusb::standin::loadedHost().unplug("A1B2C3D4"), 0);
  EXPECT_EQ(listedSerials(), (std::vector<std::string>{"ABCDEF01", "0000C0DE"}));
  ASSERT_EQ(canalusb::standin::loadedHost().unplug("ABCDEF01"), 0);
  ASSERT_EQ(canalusb::standin::loadedHost().unplug("0000C0DE"), 0);
  EXPECT_EQ(listing(), "");
}

TEST_F(AdapterListTest, WritesOnlyWhenTheWholeTextAndItsTerminatorFit) {
  ASSERT_EQ(reset("ABCDEF01:1,A1B2C3D4:2"), 0);
  const std::string text = listing();
  const int32_t length = static_cast<int32_t>(text.size());
  ASSERT_GT(length, 0);
  // The result is the text's length without the terminator, whether or not anything was written,
  // so a call with a null buffer serves to learn the size.
  EXPECT_EQ(list_(nullptr, 1000), length);
  // The last capacity is one byte short, because the terminator needs room too: a text of 100
  // characters needs 101.
  for (const uint32_t capacity : {0u, 1u, static_cast<uint32_t>(length)}) {
    SCOPED_TRACE(capacity);
    // Filled with a marker, so that even a partial write shows up in the comparison below.
    std::string buffer(static_cast<size_t>(length) + 1, '~');
    EXPECT_EQ(list_(buffer.data(), capacity), length);
    EXPECT_EQ(buffer, std::string(buffer.size(), '~')) << "written without room";
  }
  // One byte larger than the capacity passed: the last marker must survive, which shows that
  // writing stops at the terminator.
  std::string buffer(static_cast<size_t>(length) + 2, '~');
  EXPECT_EQ(list_(buffer.data(), static_cast<uint32_t>(length) + 1), length);
  EXPECT_EQ(buffer, text + '\0' + '~');
}

} // namespace
