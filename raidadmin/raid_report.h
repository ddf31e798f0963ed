// The RAID configuration report: members, level, stripe size, link position and tape size of
// every RAID device the tape engine's key store holds, from RAID device 0 up to the first
// number without a key. Console only; main thread only. Never writes the key store.
#pragma once

// The tape engine's key, under which the key of RAID device n is "RAID<n>".
inline constexpr char kTapeEngineKey[] =
    "SOFTWARE\\Halvering\\PendrakeIT\\CurrentVersion\\TapeEngine";

// Prints the report. RAID device i is reported while its key can be opened with full access
// (so a caller who may not change the configuration gets no report); the details come from
// OstraneGetRaidInfo, whose failure prints one line and goes on with the next number.
void DisplayRaidDevices();
