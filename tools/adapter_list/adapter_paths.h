// The interface paths of the adapters present, from the native backend's own listing, without
// opening any of them. One implementation per platform.
#pragma once

#include <string>
#include <vector>

namespace canalusb::adapter_list {

// The paths in bus and port order; false when the adapters cannot be listed.
bool presentAdapterPaths(std::vector<std::u16string> &paths);

} // namespace canalusb::adapter_list
