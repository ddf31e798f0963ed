// The format step of a test run: labels the tape of one RAID device as a test tape. Also
// builds the format record of a test tape, which a tape change uses for the new tape.
// Main thread only.
#pragma once

#include <cstdint>

#include "tapeservice/oxl.h"

// The label every test tape gets.
extern const char kTestTapeName[];
// A test tape expires this many seconds (365 days) after it was formatted.
constexpr uint32_t kTestTapeLifetime = 31536000;

// Zero-fills `params`, then: formatMode 2, tapeName "MORVANE-INVALID TAPE", sessionNo the low
// 16 bits of testConfig.sessionNumber, expirationDate now + 365 days.
void MakeTestTapeFormat(OXLFormatParams* params);

// Formats RAID device testConfig.formatDevice (asked on the console first when it is 0xFFFF,
// and stored). Returns -1 when no handle could be opened or the format failed (logged), else
// what releasing the handle returned.
int32_t FormatTestTape();
