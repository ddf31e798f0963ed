// morvane's RAID device management menu: count, show, format, erase, switch compression, eject
// and rebuild the RAID devices of the tape service, show their tape label, tell a RAID group
// from another, and start the merge test. Console only; main thread only.
#pragma once

#include <cstdint>

#include "tapeservice/oxl.h"

// Opens one administration handle and runs the menu on it until selection 15 (or until input
// ends: the handle is given back first, then the console's end-of-input handling ends the
// program). Selection 11 calls `mergeTapeTest`, which opens a handle of its own.
void RaidDeviceManagementMenu(int32_t (*mergeTapeTest)());

// The items, each on the menu's handle. Each prints its result or its error on the console and
// returns nothing; input that ends at one of their prompts ends the program as above.
void ShowRaidCount(OXLHandle handle);
void ShowRaidInfo(OXLHandle handle);
void FormatRaid(OXLHandle handle);
void EraseRaid(OXLHandle handle);
void SetRaidCompression(OXLHandle handle);
void EjectRaid(OXLHandle handle);
void RebuildRaid(OXLHandle handle);
void RebuildRaidMedia(OXLHandle handle);
void ShowRaidTapeInfo(OXLHandle handle);
void ShowIsRaidGroup(OXLHandle handle);

// Prints " LDN:%d Ret:%d %8.8Xh\n" for each entry among the first `count` of `results` whose
// `present` is 1, in list order.
void PrintDeviceResults(const OXLDeviceResult* results, uint16_t count);
