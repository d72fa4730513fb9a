// The native driver loaded at run time: constant answers and the answers for handles that
// name no channel, with no adapter attached.
#include <gtest/gtest.h>

#include "canal_library.h"

namespace {

using canalusb::testing::CanalLibrary;

TEST(NativeDriverTest, AnswersWithoutAnAdapter) {
  CanalLibrary lib(CANALUSB_LIBRARY);
  EXPECT_EQ(lib.getVersion(), 917505u);
  EXPECT_EQ(lib.getDllVersion(), 65537u);
  EXPECT_EQ(lib.getLevel(0), 1u);
  EXPECT_EQ(lib.setBaudrate(1681, 500), 17);
  EXPECT_EQ(lib.getVendorString(), nullptr);
  EXPECT_EQ(lib.simReset, nullptr) << "the native driver has no simulator controls";
  EXPECT_EQ(lib.open("1;NOSUCH00;500", 0), 0);
  EXPECT_EQ(lib.close(1681), 35);
  canalMsg m{};
  EXPECT_EQ(lib.send(1681, &m), 35);
  EXPECT_EQ(lib.dataAvailable(1808), 35);
}

} // namespace
