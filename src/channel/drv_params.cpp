// Placeholder until the parser lands.
#include "channel/drv_params.h"

namespace canalusb {

bool parseOpenParameters(const char *, OpenParameters *) { return false; }
bool bitTimingForRate(uint16_t, BitTiming *) { return false; }

} // namespace canalusb
