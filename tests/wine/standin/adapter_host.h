// The simulated adapters hosted by the stand-in winusb.dll, and the device files that stand
// for them on disk.
//
// Each adapter's interface path \\?\usb#vid_VVVV&pid_PPPP#SERIAL#{guid} becomes a real file
// <directory of winusb.dll>\devices\usb#vid_VVVV&pid_PPPP#SERIAL#{guid}, so the driver's
// CreateFileW succeeds and the serial stays the path's third "#" piece (the directory must
// hold no "#"). The file name alone leads back to the adapter.
#pragma once

#include <windows.h>

#include <string>

#include "backends/sim/sim_platform.h"

namespace canalusb::standin {

// The one simulated platform of the process; never destroyed, like the driver's own table.
sim::SimPlatform &hostedPlatform();

// The interface list of the hosted adapters as device-file paths, in the Configuration
// Manager's block form (each path zero-terminated, an empty one at the end). The files are
// created when missing. Empty on failure.
std::u16string deviceFileList();

// The simulated interface path behind a device file (its file name after \\?\).
std::u16string interfacePathOf(const std::wstring &deviceFilePath);

// Why the last WinUsb_Initialize was refused, for test diagnostics; empty when it was not.
void setRefusal(const char *why);
std::string lastRefusal();

} // namespace canalusb::standin
