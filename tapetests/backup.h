// The backup tests: write one new session of testConfig.streamCount test streams to the test
// group, in batches of parallel writers (BackupTest) or one stream at a time on this thread
// (SerialBackupTest), and hand back when the writing started and ended. Main thread only.
#pragma once

#include <cstdint>

// Both store the new session in testConfig.sessionNumber and the calendar seconds just
// before the first and just after the last stream in *startTime and *endTime (neither is
// stored when the test fails before writing). Results: 0 all streams written; -1 no handle,
// group, tape, session or new stream (logged); 170 a tape change after tape full failed; the
// error of a stream that failed kMaxStreamPasses times; or, when the writing succeeded, the
// error of a failed session end (logged), which is how a write that fails after its block was
// acknowledged is told. Every path releases what it opened.
int32_t BackupTest(int32_t* startTime, int32_t* endTime);
int32_t SerialBackupTest(int32_t* startTime, int32_t* endTime);
