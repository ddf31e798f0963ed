// The restore tests.
#include "tapetests/restore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tapetests/spanning.h"
#include "tapetests/stream_worker.h"
#include "tapetests/tape_steps.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

// Opens the handle, group and tape, positions to `session` and starts reading it, with the
// opening's log lines. Returns 0 with the handle open; else -1 with the handle closed.
int32_t OpenRestoreSession(int32_t session, bool serial, OXLHandle* handle) {
  LogBanner("*                      RESTORE TEST                             *");
  LogPrint("Session %d, StartTime %s", session, TimeStampText());
  if (OpenTestGroup(OXL_ACCESS_READ, handle) != 0) return -1;
  if (!ConnectTestTape(*handle, OXL_CONNECT_READ)) {
    OXLCloseHandle(*handle);
    return -1;
  }
  std::printf("Positioning Tape to Session %d....\n", session);
  int32_t result = OXLGotoSession(*handle, static_cast<uint32_t>(session));
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLGototSession, Error, %d", result);
    OXLCloseHandle(*handle);
    return -1;
  }
  LogPrint("Session   : %d", session);
  // The start call gets this copy, so whatever it does to the array, testConfig.streamList stays
  // as RestoreTest will walk it. The copy spans kMaxStreamList entries, so streamList must hold at
  // least that many.
  uint16_t streams[kMaxStreamList];
  std::memcpy(streams, testConfig.streamList, sizeof streams);
  const uint16_t count = testConfig.streamCount;
  uint16_t total = 0;
  // The two counts swap places: with three streams a serial restore passes 3 and 1, a parallel one
  // 1 and 3.
  result = OXLStartReadSession(*handle, static_cast<uint32_t>(session), serial ? count : 1,
                               serial ? 1 : count, streams, &total);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLStartSession Error %d", result);
    OXLCloseHandle(*handle);
    return -1;
  }
  LogPrint("Streams requested %d", count);
  return 0;
}

// Moves the tape to stream `to` before it is read; a stream read again with no stream before
// it is moved to from itself. On failure logs it and closes the handle.
bool MoveTape(OXLHandle handle, uint16_t from, uint16_t to) {
  if (OXLRAIDGotoStream(handle, from, to) == 0) return true;
  LogPrint("OXLRAIDGotoStream Error");
  OXLCloseHandle(handle);
  return false;
}

// Builds a context that starts a stream from its header: the fields not set here are zero, so no
// progress of an earlier pass survives. `slot` is the place within the batch, `stream` the number
// on tape.
StreamContext NewReaderContext(OXLHandle handle, uint16_t slot, uint16_t stream, int32_t session) {
  StreamContext c{};
  c.statusSlot = slot;
  c.streamNumber = stream;
  c.expectedSession = static_cast<uint16_t>(session);
  c.serviceHandle = handle;
  return c;
}

// Ends the reading: "End of session.." when it was not cut short, then the closing calls.
int32_t CloseRestore(OXLHandle handle, bool cutShort, int32_t result) {
  if (!cutShort) LogPrint("End of session..");
  EndTestSession(handle);
  LogPrint("End of RESTORE test.");
  return result;
}

}  // namespace

// A pass over a batch ends in one of three ways: the batch is done and the next one is taken, a
// continuation block leads to a tape change, or the batch failed and is read again until
// kMaxStreamPasses is reached. *endTime is stored on each way out of the loop except a failed tape
// move.
int32_t RestoreTest(int32_t session, int32_t* startTime, int32_t* endTime) {
  OXLHandle handle;
  if (OpenRestoreSession(session, false, &handle) != 0) return -1;
  *startTime = CalendarNow();

  const uint16_t* list = testConfig.streamList;
  StreamContext contexts[kMaxBatchStreams];
  uint16_t remaining = testConfig.streamCount;
  uint16_t finished = 0;
  uint16_t batch = 0;
  bool resume = false, laterBatch = false, cutShort = false;
  int failedPasses = 0;
  int32_t result = 0;
  while (remaining > 0) {
    // After a tape change the batch and its contexts are kept, so the readers go on where they
    // stopped; new contexts would send them back to their headers.
    if (resume) {
      resume = false;
    } else {
      batch = BatchSize(remaining);
      for (uint16_t i = 0; i < batch; ++i) {
        const int entry = finished + i;
        // Only streams read one at a time need the move, and the first pass reads from where the
        // opening left the tape. For the list 5, 0, 2 the moves are 5 to 0 and 0 to 2.
        if (testConfig.concurrentStreams == 1 && laterBatch &&
            !MoveTape(handle, list[entry > 0 ? entry - 1 : entry], list[entry])) {
          return -1;
        }
        contexts[i] = NewReaderContext(handle, i, list[entry], session);
      }
    }
    // Set after a failed pass too, so a retry of the first entry does make a move, from that entry
    // to itself.
    laterBatch = true;
    int failedSlot = -1;
    int32_t batchResult = RunStreamWorkers(ReadTestStream, batch, contexts, &failedSlot);
    TakeHeaderChunkCount(contexts, batch);
    if (batchResult == 0) {
      LogPrint("\n\r%d Streams done\n\r", batch);
      remaining = static_cast<uint16_t>(remaining - batch);
      finished = static_cast<uint16_t>(finished + batch);
      // The count belongs to one batch. A tape change neither adds to it nor clears it.
      failedPasses = 0;
    } else if (batchResult == OXL_E_CONTINUATION_BLOCK) {
      // The session is closed before SpanToNextTape disconnects the tape. If closing fails, the
      // reading ends early with result still 0.
      if (OXLCloseSession(handle) != 0) {
        cutShort = true;
        break;
      }
      resume = true;
      SpanToNextTape(handle);
    } else if (++failedPasses >= kMaxStreamPasses) {
      // failedSlot starts at -1, and std::max keeps the index valid if no slot was reported. Below
      // the limit no branch body runs, so the loop builds new contexts and reads the same batch
      // again.
      LogGaveUp(contexts[std::max(failedSlot, 0)].streamNumber, batchResult);
      cutShort = true;
      result = batchResult;
      break;
    }
  }
  *endTime = CalendarNow();
  return CloseRestore(handle, cutShort, result);
}

int32_t SerialRestoreTest(int32_t session, int32_t* startTime, int32_t* endTime) {
  OXLHandle handle;
  if (OpenRestoreSession(session, true, &handle) != 0) return -1;
  *startTime = CalendarNow();

  StreamContext context;
  const uint16_t streamCount = testConfig.streamCount;
  uint16_t remaining = streamCount;
  uint16_t stream = 0;
  bool resume = false, laterStream = false, cutShort = false;
  int failedPasses = 0;
  int32_t result = 0;
  while (remaining > 0) {
    // Skips only the tape move. Unlike in RestoreTest, the context is built anew below, so the
    // interrupted stream is read again from its header.
    if (resume) {
      resume = false;
    } else if (laterStream &&
               !MoveTape(handle, static_cast<uint16_t>(stream > 0 ? stream - 1 : 0), stream)) {
      return -1;
    }
    laterStream = true;
    context = NewReaderContext(handle, 0, stream, session);
    int32_t streamResult = ReadTestStream(&context);
    TakeHeaderChunkCount(&context, 1);
    if (streamResult == 0) {
      --remaining;
      // remaining has already dropped here, so the first of three streams logs 1.
      LogPrint("\n\r%d Streams done\n\r", streamCount - remaining);
      ++stream;
    } else if (streamResult == OXL_E_CONTINUATION_BLOCK) {
      if (OXLCloseSession(handle) != 0) {
        cutShort = true;
        break;
      }
      resume = true;
      SpanToNextTape(handle);
    } else if (++failedPasses >= kMaxStreamPasses) {
      LogGaveUp(stream, streamResult);
      cutShort = true;
      result = streamResult;
      break;
    }
  }
  *endTime = CalendarNow();
  return CloseRestore(handle, cutShort, result);
}
