// What the stand-in winusb.dll offers beyond WinUSB: the device-file list for the stand-in
// cfgmgr32.dll, and the controls a test uses on the hosted adapters (as the canalusbSim
// exports of the simulated driver: 0 on success, -1 when refused).
#pragma once

#include <windows.h>

extern "C" {

// The device-file paths of the plugged-in adapters as one block (zero-terminated paths, an
// empty one at the end), written when length (in wide characters) is enough. Returns the
// block's length, or 0 on failure.
ULONG WINAPI canalusbStandinDeviceFileList(PWCHAR buffer, ULONG length);

// A new set of adapters, "SERIAL:DEVICEID,..."; refused while any is open. Forgets the OUT
// packets taken.
int WINAPI canalusbStandinReset(const char *adapters);
// The adapter goes away: every transfer on it fails with ERROR_BAD_COMMAND.
int WINAPI canalusbStandinUnplug(const char *serial);
// Raw bytes the adapter hands to the host as one bulk IN packet.
int WINAPI canalusbStandinInject(const char *serial, const unsigned char *packet,
                                 unsigned int length);
// The bulk OUT packet number index (from 0) that the adapters took since the last reset,
// copied when size is enough; returns its length, or -1 when there is none.
int WINAPI canalusbStandinOutPacket(unsigned int index, unsigned char *buffer, unsigned int size);
// Why the last WinUsb_Initialize was refused ("" when it was not), cut to size.
ULONG WINAPI canalusbStandinLastRefusal(char *buffer, ULONG size);

} // extern "C"
