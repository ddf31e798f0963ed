// The backup tests.
#include "tapetests/backup.h"

#include <algorithm>
#include <cstdio>

#include "tapetests/spanning.h"
#include "tapetests/stream_worker.h"
#include "tapetests/tape_steps.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

// Opens the handle, group, tape and a new session of `streams` streams, with the opening's
// log lines. Returns 0 with the handle open and the session's first stream; else -1 with
// the handle closed.
int32_t OpenBackupSession(uint16_t streams, uint16_t shownStreams, OXLHandle* handle,
                          uint16_t* startStream) {
  LogBanner("*                       BACKUP TEST                             *");
  LogPrint("StartTime (%s)", TimeStampText());
  if (OpenTestGroup(OXL_ACCESS_BACKUP, handle) != 0) return -1;
  if (!ConnectTestTape(*handle, OXL_CONNECT_WRITE)) {
    OXLCloseHandle(*handle);
    return -1;
  }
  // Goes to the console alone; unlike the LogPrint lines around it, this progress text does not
  // enter the log file.
  std::printf("Positioning Tape to new Session....\n");
  int32_t result = OXLGotoNewSession(*handle, &testConfig.sessionNumber);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLGototNewSession, Error, %d", result);
    OXLCloseHandle(*handle);
    return -1;
  }
  LogPrint("New Session Number        : %d", testConfig.sessionNumber);
  // Only `streams` reaches the service; `shownStreams` just feeds the log line below. With five
  // streams in batches of three, BackupTest starts the session with 5 and logs 3, while
  // SerialBackupTest starts it with 1 and logs the full count.
  result = OXLStartSession(*handle, static_cast<uint32_t>(testConfig.sessionNumber), streams,
                           startStream);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLStartSession Error %d", result);
    OXLCloseHandle(*handle);
    return -1;
  }
  LogPrint("Streams requested %d, Start Stream No %d", shownStreams, *startStream);
  return 0;
}

// A new stream of the session for the next writer; on failure logs it and closes the handle.
bool NextNewStream(OXLHandle handle, uint16_t* stream) {
  int32_t result = OXLRAIDGotoNewStream(handle, stream);
  if (result == 0) return true;
  NoteServiceError(result);
  LogPrint("OXLRAIDGotoNewStream Error %d", result);
  // With the handle closed here, callers must return at once and not go through CloseBackup, which
  // would use it again. The session is not ended on this path.
  OXLCloseHandle(handle);
  return false;
}

StreamContext NewWriterContext(OXLHandle handle, uint16_t slot, uint16_t stream) {
  // Zeroed so that a writer given this context starts its stream from the header block. Resuming
  // works the other way round, by handing the writer its old context untouched.
  StreamContext c{};
  c.streamChunks = static_cast<uint32_t>(testConfig.chunkCount);
  c.statusSlot = slot;
  c.streamNumber = stream;
  c.serviceHandle = handle;
  return c;
}

// Ends the session and releases everything; a failed end is the test's result unless the
// writing had already failed.
int32_t CloseBackup(OXLHandle handle, int32_t result) {
  const int32_t endResult = CloseWriteSession(handle);
  LogPrint("End of BACKUP test..");
  return result != 0 ? result : endResult;
}

}  // namespace

// Each turn of the loop runs one batch, and only a batch that succeeds as a whole lowers
// `remaining`: five streams in batches of three are written as 3, then 2. A full tape keeps the
// batch and its contexts; another failure rebuilds the batch with new stream numbers.
int32_t BackupTest(int32_t* startTime, int32_t* endTime) {
  const uint16_t streamCount = testConfig.streamCount;
  OXLHandle handle;
  uint16_t startStream = 0;
  if (OpenBackupSession(streamCount, BatchSize(streamCount), &handle, &startStream) != 0) {
    return -1;
  }
  spanChunkNumber = 0;
  *startTime = CalendarNow();

  // Declared outside the loop because a batch stopped by a full tape continues from the progress
  // kept here.
  StreamContext contexts[kMaxBatchStreams];
  uint16_t remaining = streamCount;
  uint16_t batch = 0;
  bool resume = false, laterBatch = false;
  int failedPasses = 0;
  int32_t result = 0;
  while (remaining > 0) {
    if (resume) {
      resume = false;
    } else {
      batch = BatchSize(remaining);
      for (uint16_t i = 0; i < batch; ++i) {
        // The first batch takes consecutive numbers, so a start of 0 gives 0, 1, 2. In later
        // batches, retries included, NextNewStream replaces the number.
        uint16_t stream = static_cast<uint16_t>(startStream + i);
        if (laterBatch && !NextNewStream(handle, &stream)) return -1;
        contexts[i] = NewWriterContext(handle, i, stream);
      }
    }
    laterBatch = true;
    int failedSlot = -1;
    int32_t batchResult = RunStreamWorkers(WriteTestStream, batch, contexts, &failedSlot);
    if (batchResult == 0) {
      LogPrint("\n\r%d Streams done\n\r", batch);
      remaining = static_cast<uint16_t>(remaining - batch);
      failedPasses = 0;
    } else if (batchResult == OXL_E_TAPE_FULL) {
      // A full tape is not a failed pass, so failedPasses stays as it is.
      resume = true;
      if (SpanToNewTape(handle) != 0) {
        result = OXL_E_TAPE_FULL;
        break;
      }
    } else if (++failedPasses >= kMaxStreamPasses) {
      // failedSlot starts at -1, so max keeps the index valid when no slot was reported.
      LogGaveUp(contexts[std::max(failedSlot, 0)].streamNumber, batchResult);
      result = batchResult;
      break;
    }
  }
  *endTime = CalendarNow();
  return CloseBackup(handle, result);
}

int32_t SerialBackupTest(int32_t* startTime, int32_t* endTime) {
  const uint16_t streamCount = testConfig.streamCount;
  OXLHandle handle;
  uint16_t startStream = 0;
  if (OpenBackupSession(1, streamCount, &handle, &startStream) != 0) return -1;
  spanChunkNumber = 0;
  *startTime = CalendarNow();

  StreamContext context;
  uint16_t remaining = streamCount;
  uint16_t stream = startStream;
  bool resume = false, laterStream = false;
  int failedPasses = 0;
  int32_t result = 0;
  while (remaining > 0) {
    if (resume) {
      resume = false;
    } else if (laterStream && !NextNewStream(handle, &stream)) {
      return -1;
    }
    laterStream = true;
    // Built anew on each pass, so after a tape change the same stream number is written again from
    // its header, not continued as in BackupTest.
    context = NewWriterContext(handle, 0, stream);
    int32_t streamResult = WriteTestStream(&context);
    if (streamResult == 0) {
      LogPrint("\n%d Stream done\n\r", streamCount - remaining + 1);
      --remaining;
      failedPasses = 0;
    } else if (streamResult == OXL_E_TAPE_FULL) {
      resume = true;
      if (SpanToNewTape(handle) != 0) {
        result = OXL_E_TAPE_FULL;
        break;
      }
    } else if (++failedPasses >= kMaxStreamPasses) {
      LogGaveUp(stream, streamResult);
      result = streamResult;
      break;
    }
  }
  *endTime = CalendarNow();
  return CloseBackup(handle, result);
}
