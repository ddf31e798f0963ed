// The SCSI port inventory (-yc): every SCSI logical unit that the operating system reports on
// ports 0 to 7, as a table on the console. Main thread only.
#pragma once

#include <cstdint>
#include <string_view>

// Prints the table from the SCSI devices under `sysfs_root`. Ports that report nothing, and
// units whose data cannot be read, are left out without a message.
void PrintScsiTable(std::string_view sysfs_root);

// PrintScsiTable over the system's sysfs (platform::SysfsRoot). Always 0.
int32_t ListScsiDevices();
