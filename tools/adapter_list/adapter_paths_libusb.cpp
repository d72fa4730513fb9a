// Linux: the libusb backend's listing, through the library's one libusb session.
#include "adapter_paths.h"

#include "backends/libusb/adapter_listing.h"
#include "backends/libusb/libusb_session.h"

namespace canalusb::adapter_list {

bool presentAdapterPaths(std::vector<std::u16string> &paths) {
  using libusb_backend::LibusbSession;
  const LibusbSession::Use session = LibusbSession::use();
  if (!session) {
    return false;
  }
  paths = session->listing().list(*session);
  // The listing keeps no device: nothing stays referenced between calls.
  session->listing().clear();
  return true;
}

} // namespace canalusb::adapter_list
