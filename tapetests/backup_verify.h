// The backup-and-verify test: writes a new session one stream at a time, then reads back on
// the same handle exactly the streams it wrote and checks every block. Main thread only.
#pragma once

#include <cstdint>

// Streams this test can write and verify in one session.
constexpr int kMaxVerifyStreams = 512;

// Stream n gets chunkCount + 10 * n chunks (at most 65,536). Stores the new session in
// testConfig.sessionNumber, lowers testConfig.streamCount to the streams written when the
// service gives no further stream, and leaves in testConfig.chunkCount the count of the last
// stream read. *startTime and *endTime cover the verify reading. Results: 0 every written
// stream read; -1 a set-up step failed (logged); otherwise the error the reading stopped
// with, or that of a stream that failed to write kMaxStreamPasses times. When the end of the
// written session fails (logged), the verify portion still runs and the end's error is the
// result.
int32_t BackupVerifyTest(int32_t* startTime, int32_t* endTime);
