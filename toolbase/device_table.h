// The device class names and the device table that every device list of both tools prints.
#pragma once

#include <cstdint>

// "(HDD)", "(TAPE)", "(CHANGER)", "(CDROM)" by the low 16 bits of the class; else "".
const char* DeviceTypeName(uint32_t deviceClass);

// The header and rule of a device table, and one row of it, on the console.
void PrintDeviceTableHeader();
void PrintDeviceTableRule();
void PrintDeviceTableRow(int deviceNo, int board, int bus, int scsiId, int lun,
                         uint32_t deviceClass, const char* inquiry);
