// The small queries of the tape service: its device list, its version lines and the debug
// level prompt; and the device class names every device table prints. Main thread only.
#pragma once

#include <cstdint>

// "(HDD)", "(TAPE)", "(CHANGER)", "(CDROM)" by the low 16 bits of the class; else "".
const char* DeviceTypeName(uint32_t deviceClass);

// The header and rule of a device table, and one row of it.
void PrintDeviceTableHeader();
void PrintDeviceTableRule();
void PrintDeviceTableRow(int deviceNo, int board, int bus, int scsiId, int lun,
                         uint32_t deviceClass, const char* inquiry);

// Console table of the tape service's devices. 0, or -1 when no handle could be opened.
int32_t ListServiceDevices();
// Logs the tape service's version lines. 0, or -1 when no handle could be opened.
int32_t ShowVersionInfo();
// Asks for a debug level from 0 to 10 until one is given, and sets it.
void AskDebugLevel();
