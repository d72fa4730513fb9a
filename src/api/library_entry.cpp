// The library's entry point: the channel table exists before the first export is called.
#include "api/channel_table.h"
#include "platform/diag_log.h"
#include "platform/library_lifetime.h"

namespace canalusb {

namespace {

ChannelTable *&tableSlot() {
  static ChannelTable *table = new ChannelTable();
  return table;
}

} // namespace

ChannelTable &channelTable() {
  // Created on first use, and destroyed only by the unload of a library that never opened an
  // adapter: channels an application leaves open at exit keep their table.
  return *tableSlot();
}

} // namespace canalusb

#if defined(_WIN32)
extern "C" int __stdcall DllMain(void *, unsigned long reason, void *) {
  constexpr unsigned long processAttach = 1;
  if (reason == processAttach) {
    (void)canalusb::channelTable();
  }
  return 1;
}
#else
namespace {
__attribute__((constructor)) void createChannelTableAtLoad() {
  (void)canalusb::channelTable();
}

__attribute__((destructor)) void freeAtUnload() {
  if (canalusb::platform::mayFreeAtUnload()) {
    delete canalusb::tableSlot();
    canalusb::tableSlot() = nullptr;
    canalusb::diag::freeAtUnload();
  }
}
} // namespace
#endif
