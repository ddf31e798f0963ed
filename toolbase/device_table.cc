// Device class names and the device table.
#include "toolbase/device_table.h"

#include <cstdio>

#include "tapeservice/oxl.h"

const char* DeviceTypeName(uint32_t deviceClass) {
  // Classes that differ only in the high 16 bits share a name: 0x10002 gives "(HDD)" like 2.
  switch (deviceClass & 0xFFFF) {
    case OXL_CLASS_DISK:
      return "(HDD)";
    case OXL_CLASS_TAPE:
      return "(TAPE)";
    case OXL_CLASS_CHANGER:
      return "(CHANGER)";
    case OXL_CLASS_CDROM:
      return "(CDROM)";
    default:
      return "";
  }
}

void PrintDeviceTableHeader() {
  std::printf("DeviceNo   Board  Bus  ScsiID  LUN  DeviceType  InquiryData\n");
  PrintDeviceTableRule();
}

void PrintDeviceTableRule() {
  std::printf("-----------------------------------------------------------\n");
}

void PrintDeviceTableRow(int deviceNo, int board, int bus, int scsiId, int lun,
                         uint32_t deviceClass, const char* inquiry) {
  // The widths match the header's columns, with class and name sharing 12 characters under
  // DeviceType. They are minimums, so a longer value shifts the rest. The class is printed whole,
  // not masked.
  std::printf("%-11d%-7d%-5d%-8d%-5d%-2d%-10s%s\n", deviceNo, board, bus, scsiId, lun,
              static_cast<int>(deviceClass), DeviceTypeName(deviceClass), inquiry);
}
