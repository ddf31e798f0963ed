// The SCSI logical units that the kernel sees on one SCSI host (a port), with their inquiry
// data, read from sysfs. Thread safe (reads files only); the sysfs root is a parameter so
// that tests can hand over a fixture tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix_error.h"

namespace platform {

struct ScsiLogicalUnit {
  uint32_t bus = 0;  // the channel of the host
  uint32_t target = 0;
  uint32_t lun = 0;
  bool claimed = false;          // a driver of the kernel is bound to the unit
  std::vector<uint8_t> inquiry;  // standard INQUIRY data: byte 0 the peripheral type,
                                 // 8-15 vendor, 16-31 product, 32-35 revision
};

// The sysfs root of the running system ("/sys"), or the directory named by the environment
// variable TRT_SYSFS_ROOT when it is set.
std::string SysfsRoot();

// The units of SCSI host `port` under `sysfs_root`/bus/scsi/devices, in bus, target, LUN
// order. The inquiry data is the unit's `inquiry` attribute, or, when that is missing, made
// from its `type`, `vendor`, `model` and `rev` attributes. A unit whose attributes cannot be
// read is left out. kNotFound when the host has no units (or sysfs lists no SCSI devices).
Result<std::vector<ScsiLogicalUnit>> ScsiInquiry(uint16_t port, std::string_view sysfs_root);

}  // namespace platform
