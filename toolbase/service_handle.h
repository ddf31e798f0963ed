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

// Gives `handle` back with OXLCloseHandle when input ends at a prompt while the object lives
// (the console's end-of-input cleanup, which runs before the program ends). Objects nest: the
// inner handle is closed first, then the outer ones. The destructor closes nothing; it only
// stops watching. Main thread only.
class HandleClosedAtEndOfInput {
 public:
  explicit HandleClosedAtEndOfInput(OXLHandle handle);
  ~HandleClosedAtEndOfInput();
  HandleClosedAtEndOfInput(const HandleClosedAtEndOfInput&) = delete;
  HandleClosedAtEndOfInput& operator=(const HandleClosedAtEndOfInput&) = delete;

  // True once the end of input closed the handle: the owner must not close it again.
  bool closed() const { return closed_; }

 private:
  static void CloseAll();

  OXLHandle handle_;
  bool closed_ = false;
  HandleClosedAtEndOfInput* outer_;
  void (*outerCleanup_)();
  static HandleClosedAtEndOfInput* innermost_;
};
