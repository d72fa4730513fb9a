// Failure injection for nothrow array allocations, so that out-of-memory paths can be driven
// on purpose. This test binary replaces the global nothrow operator new[].
#pragma once

namespace canalusb::testing {

// The nth nothrow array allocation from now on returns null (1: the next one); 0 disarms.
void failNothrowArrayAllocation(int nth);

} // namespace canalusb::testing
