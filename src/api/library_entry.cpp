// The library's entry point: the channel table exists before the first export is called.
#include "api/channel_table.h"

namespace canalusb {

ChannelTable &channelTable() {
  // Created on first use and never destroyed: channels an application leaves open at
  // unload keep their table.
  static ChannelTable *table = new ChannelTable();
  return *table;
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
} // namespace
#endif
