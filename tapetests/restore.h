// The restore tests: read one session of test streams back from the test group and check
// every block, in batches of parallel readers over testConfig.streamList (RestoreTest) or
// streams 0 to streamCount - 1 one at a time on this thread (SerialRestoreTest), and hand
// back when the reading started and ended. Main thread only.
#pragma once

#include <cstdint>

// Both store the calendar seconds just before the first stream and just after the reading
// in *startTime and *endTime. Results: -1 when the test fails before reading (logged) or a
// tape move between streams fails; the error of a stream that failed kMaxStreamPasses times;
// otherwise 0 (also when the reading stopped at a failed OXLCloseSession). Mismatched blocks
// are logged by the readers and do not fail the test.
int32_t RestoreTest(int32_t session, int32_t* startTime, int32_t* endTime);
int32_t SerialRestoreTest(int32_t session, int32_t* startTime, int32_t* endTime);
