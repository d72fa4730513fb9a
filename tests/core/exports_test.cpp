// The exports as an application sees them, with no adapter present.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "canalusb/canal.h"
#include "canalusb/canalusb_clock.h"

namespace {

TEST(ExportsTest, ConstantAnswersNeedNoChannel) {
  EXPECT_EQ(CanalGetVersion(), 917505u);
  EXPECT_EQ(CanalGetDllVersion(), 65537u);
  // No channel is open, and the list mixes handles inside and outside the issued range, so equal
  // answers show that the handle plays no part.
  for (canalHandle handle : {0, 1680, 1681, 1809, -1}) {
    EXPECT_EQ(CanalGetLevel(handle), 1u);
    EXPECT_EQ(CanalSetBaudrate(handle, 500000), 17);
  }
  // With no channel open there is no vendor text to point to, and callers must expect a null
  // pointer.
  EXPECT_EQ(CanalGetVendorString(), nullptr);
}

TEST(ExportsTest, EveryForwardingExportAnswers35ForAHandleThatNamesNoChannel) {
  // Gives exports with different parameter lists one call shape, so a single loop can check them
  // all. Exports without a pointer parameter ignore scratch.
  struct Export {
    const char *name;
    std::function<int32_t(canalHandle, void *scratch)> call;
  };
  // The pointers passed on are never null, so an answer of 35 comes from the handle and not from a
  // rejected argument. A new export that looks up a channel by handle needs its own row here to be
  // covered.
  const Export exports[] = {
      {"CanalClose", [](canalHandle h, void *) { return CanalClose(h); }},
      {"CanalSend",
       [](canalHandle h, void *p) { return CanalSend(h, static_cast<canalMsg *>(p)); }},
      {"CanalBlockingSend",
       [](canalHandle h, void *p) { return CanalBlockingSend(h, static_cast<canalMsg *>(p), 10); }},
      {"CanalReceive",
       [](canalHandle h, void *p) { return CanalReceive(h, static_cast<canalMsg *>(p)); }},
      {"CanalBlockingReceive",
       [](canalHandle h, void *p) {
         return CanalBlockingReceive(h, static_cast<canalMsg *>(p), 10);
       }},
      {"CanalDataAvailable", [](canalHandle h, void *) { return CanalDataAvailable(h); }},
      {"CanalGetStatus",
       [](canalHandle h, void *p) { return CanalGetStatus(h, static_cast<canalStatus *>(p)); }},
      {"CanalGetStatistics",
       [](canalHandle h, void *p) {
         return CanalGetStatistics(h, static_cast<canalStatistics *>(p));
       }},
      {"CanalSetFilter", [](canalHandle h, void *) { return CanalSetFilter(h, 0); }},
      {"CanalSetMask", [](canalHandle h, void *) { return CanalSetMask(h, 0); }},
      {"CanalSetFilter11bit",
       [](canalHandle h, void *) { return CanalSetFilter11bit(h, 0, 1, 2); }},
      {"CanalSetFilter29bit",
       [](canalHandle h, void *) { return CanalSetFilter29bit(h, 0, 1, 2); }},
      {"CanalGetBootloaderVersion",
       [](canalHandle h, void *p) {
         return CanalGetBootloaderVersion(h, static_cast<uint32_t *>(p));
       }},
      {"CanalGetHardwareVersion",
       [](canalHandle h, void *p) {
         return CanalGetHardwareVersion(h, static_cast<uint32_t *>(p));
       }},
      {"CanalGetFirmwareVersion",
       [](canalHandle h, void *p) {
         return CanalGetFirmwareVersion(h, static_cast<uint32_t *>(p));
       }},
      {"CanalGetSerialNumber",
       [](canalHandle h, void *p) { return CanalGetSerialNumber(h, static_cast<uint32_t *>(p)); }},
      {"CanalGetVidPid",
       [](canalHandle h, void *p) { return CanalGetVidPid(h, static_cast<uint32_t *>(p)); }},
      {"CanalGetDeviceId",
       [](canalHandle h, void *p) { return CanalGetDeviceId(h, static_cast<uint32_t *>(p)); }},
      {"CanalGetVendor",
       [](canalHandle h, void *p) { return CanalGetVendor(h, 64, static_cast<char *>(p)); }},
      {"CanalInterfaceStart", [](canalHandle h, void *) { return CanalInterfaceStart(h); }},
      {"CanalInterfaceStop", [](canalHandle h, void *) { return CanalInterfaceStop(h); }},
      {"canalusbGetClockOffset",
       [](canalHandle h, void *p) { return canalusbGetClockOffset(h, static_cast<int64_t *>(p)); }},
  };
  for (const Export &e : exports) {
    // 1680 and 1809 border the issued range from outside, 0 is what a failed open returns, and
    // 1700 is a possible handle at which nothing is open.
    for (canalHandle handle : {0, 1680, 1809, 1700}) {
      unsigned char scratch[128];
      // A known pattern makes a stray write visible, even one that stores zeros. The buffer is
      // larger than the 64 bytes announced to CanalGetVendor.
      std::memset(scratch, 0x5A, sizeof scratch);
      EXPECT_EQ(e.call(handle, scratch), 35) << e.name << " " << handle;
      for (unsigned char byte : scratch) {
        // ASSERT ends the test at the first changed byte instead of reporting the rest of the
        // buffer one by one.
        ASSERT_EQ(byte, 0x5A) << e.name << " wrote through its pointer";
      }
    }
  }
}

TEST(ExportsTest, TheClockOffsetRefusesANullPointer) {
  // 1681 names no channel here, yet the answer is about the parameter and not the handle, so the
  // pointer is tested before the lookup.
  EXPECT_EQ(canalusbGetClockOffset(1681, nullptr), CANAL_ERROR_PARAMETER);
}

TEST(ExportsTest, ARejectedOpenLeavesNoSlotTaken) {
  // The inputs run from no string at all, through one with a field missing, to a string with all
  // three fields that names an adapter which is not present.
  for (const char *params :
       {static_cast<const char *>(nullptr), "", "1;SIM00001", "1;SHORT;500", "1;NOSUCHAD;500"}) {
    // A null pointer has no text to print, so the failure message spells it out.
    EXPECT_EQ(CanalOpen(params, 0), 0) << (params ? params : "(null)");
  }
  // 1681 is the first handle a successful open would get, so this is where a channel left behind
  // by a rejected open would be reachable.
  EXPECT_EQ(CanalDataAvailable(1681), 35);
  EXPECT_EQ(CanalGetVendorString(), nullptr);
}

} // namespace
