// The management menu's screen as tests expect it, byte for byte: shared by the tests against
// the fake and the tests on a terminal. Test-only.
#pragma once

#include <string>

namespace raid_device_menu_testing {

inline const std::string kMenu =
    "\n\n\t\t\tRAID Device Management Utility\n"
    "\t\t\t====================================\n\n"
    "\t\t\t 1. Get Number Of RAIDs\n"
    "\t\t\t 2. Get RAID info\n"
    "\t\t\t 3. Format RAID \n"
    "\t\t\t 4. Erase RAID  (SHORT)\n"
    "\t\t\t 5. SetCompression \n"
    "\t\t\t 6. Eject RAID \n"
    "\t\t\t 7. RAID ReBuild \n"
    "\t\t\t 8. RAID ReBuild Media (Need to specify each device)\n"
    "\t\t\t 9. RAID Tape Info \n"
    "\t\t\t10. Is RAID Group \n"
    "\t\t\t11. RAID Merge Tape Test \n"
    "\t\t\t15. Exit\n\n\t"
    "Enter Selection : ";
inline const std::string kPause = "Press Any Key to Continue.....\n";
inline const std::string kAskRaid = "RAID Device No : ";

}  // namespace raid_device_menu_testing
