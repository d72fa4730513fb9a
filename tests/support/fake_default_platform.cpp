// Makes the process-wide fake the platform of everything linked with it.
#include "fake_usb_platform.h"

namespace canalusb {

UsbPlatform &defaultUsbPlatform() {
  return testing::fakeUsbPlatform();
}

} // namespace canalusb
