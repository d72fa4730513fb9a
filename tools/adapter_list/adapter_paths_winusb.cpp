// Windows: the Configuration Manager's list of the adapter class, as the driver fetches it to
// open an adapter.
#include "adapter_paths.h"

#include "usb/device_discovery.h"
#include "usb/usb_platform.h"

namespace canalusb::adapter_list {

bool presentAdapterPaths(std::vector<std::u16string> &paths) {
  return listInterfacePaths(defaultUsbPlatform(), paths) >= 0;
}

} // namespace canalusb::adapter_list
