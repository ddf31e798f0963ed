// pellicor's menu, the RAID changer installer: lists the devices of the RAID setup library,
// shows how many RAID devices exist, and creates a RAID device, assigns a changer to one,
// removes a device from one or removes one. Console only; main thread only.
#pragma once

#include <cstdint>

// pellicor's exit status when its input ends before Exit is chosen: the person's work was
// cut short, so it is not the 0 of Exit.
inline constexpr int kEndOfInputStatus = 1;

// Runs the menu until Exit is chosen and returns the program's exit status, 0. When input
// ends the console's end-of-input handler ends the program (with the status the program set);
// should that handler return, the menu returns kEndOfInputStatus.
int InstallerMenu();

// The device class pellicor offers for assignment and removal.
inline constexpr uint16_t kChangerDeviceType = 17;
