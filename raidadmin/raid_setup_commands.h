// morvane's one-shot RAID setup commands (-rc, -rr, -ra): one call of the RAID setup library
// each, with its settings from TestConfig, reported through the log. Main thread only.
#pragma once

// OstraneCreateRaid with raidLevel and link position 0; the new number goes to raidDevice.
void CreateRaidCommand();
// OstraneRemoveRaid with raidDevice.
void RemoveRaidCommand();
// OstraneAssignDevice of assignDrive to raidDevice, always forced (check flag 0).
void AssignDriveCommand();
