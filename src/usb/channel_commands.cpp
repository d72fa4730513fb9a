// Placeholder until the command layer lands: every request fails.
#include "channel/channel.h"

namespace canalusb {

bool Channel::usbConfigure() { return false; }
bool Channel::usbDeconfigure() { return false; }
bool Channel::usbStart() { return false; }
bool Channel::usbStop() { return false; }
bool Channel::usbSetFilter11bit(int32_t, uint32_t, uint32_t) { return false; }
bool Channel::usbSetFilter29bit(int32_t, uint32_t, uint32_t) { return false; }
bool Channel::usbGetStatus(canalStatus *) { return false; }
bool Channel::usbGetStatistics(canalStatistics *) { return false; }
bool Channel::usbGetHardwareVersion(uint32_t *) { return false; }
bool Channel::usbGetFirmwareVersion(uint32_t *) { return false; }
bool Channel::usbGetBootloaderVersion(uint32_t *) { return false; }
bool Channel::usbGetSerialNumber(uint32_t *) { return false; }
bool Channel::usbGetVidPid(uint32_t *) { return false; }
bool Channel::usbGetDeviceId(uint32_t *) { return false; }
bool Channel::usbGetVendorText(uint32_t, char *) { return false; }
bool Channel::usbGetState(uint8_t *) { return false; }
bool Channel::usbGetLastErrorCode(uint8_t *) { return false; }

} // namespace canalusb
