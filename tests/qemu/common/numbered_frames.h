// The frames the firmwares' "feed" command queues: numbered from 0, extended identifiers equal
// to the number, eight data bytes with the number in the first four (the benchmarks check
// them in order).
#pragma once

#include <cstdint>

#include "backends/sim/adapter_model.h"

namespace canalusb::qemu {

// Queues frames 0 to count - 1 in the model's IN FIFO, as if they came from the bus; false,
// with nothing queued, when the adapter is unplugged or the FIFO has no room for them all.
bool feedNumberedFrames(sim::AdapterModel &model, uint32_t count);

} // namespace canalusb::qemu
