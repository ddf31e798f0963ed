// Opening a tape service handle: every user fills the same record and reports a failed open
// the same way.
#pragma once

#include <cstdint>

#include "tapeservice/oxl.h"

// The record for OXLCreateHandle: zero-filled, then the four fields.
OXLHandleParams MakeHandleParams(uint32_t openMode, const char* serverName, const char* clientName,
                                 uint32_t connectionKind);

// Opens a handle with serverName and connectionKind from TestConfig. On failure logs
// "Error Creating OXLHandle, %d,0x%x" and returns the error number.
int32_t OpenServiceHandle(uint32_t openMode, const char* clientName, OXLHandle* handle);
