// Tape changes inside a test session: after tape full on the write side, and after the
// continuation block on the read side. Main thread only, while no worker runs; the test's
// handle stays open on every path.
#pragma once

#include <cstdint>

#include "tapeservice/oxl.h"

// Writes the continuation block, has the operator put in a new tape, formats it as a test
// tape of the current session and continues the session on it. 0, or -1 (logged).
int32_t SpanToNewTape(OXLHandle handle);

// Has the operator put in the next tape, enumerates until a tape is there (one second
// between attempts; Esc gives up), connects it for reading and continues the session.
// 0, or -1 (logged, or given up).
int32_t SpanToNextTape(OXLHandle handle);

// The console of a tape change, replaceable for tests. `waitKey` waits for one key (any key
// continues). `retryWait` waits before the next enumeration attempt and returns false when
// the operator gave up.
struct SpanConsole {
  int (*waitKey)();
  bool (*retryWait)();
};
// The console used from now on; nullptr puts the real one back (a key read with echo, and a
// one-second wait that polls for Esc).
void SetSpanConsole(const SpanConsole* console);
