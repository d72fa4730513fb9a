// The two bulk workers, the channel's engine between its queues and the pipes: IN packets
// into the receive queue, the transmit queue into OUT packets. Thread entry points; the
// argument is the Channel.
#pragma once

namespace canalusb {

void receiveWorker(void *channel);
void transmitWorker(void *channel);

} // namespace canalusb
