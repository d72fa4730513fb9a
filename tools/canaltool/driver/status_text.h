// The figures of the live status lines.
#pragma once

#include <string>

#include "driver/channel_session.h"

namespace canaltool {

// "rx 1200 (400/s) queue 3 overruns 0" for a receiving channel; queue and overruns are
// left out when the driver cannot tell them.
std::string receiveStatus(ChannelSession &session, unsigned long long received, double rate);

// "tx 1200 (400/s) pending 2 overruns 0" for a transmitting channel, with pending the
// frames handed to the driver that the adapter has not yet counted as transmitted.
std::string transmitStatus(ChannelSession &session, unsigned long long sent, double rate,
                           uint32_t transmitBaseline);

} // namespace canaltool
