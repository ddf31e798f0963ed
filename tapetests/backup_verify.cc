// The backup-and-verify test.
#include "tapetests/backup_verify.h"

#include <cstring>

#include "tapetests/spanning.h"
#include "tapetests/stream_worker.h"
#include "tapetests/tape_steps.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

// What the write portion left behind for the verify portion.
enum class WriteEnd { kDone, kNoFurtherStream, kTapeChangeFailed, kGaveUp };

// Chunk count of stream `stream`: chunkCount + 10 per stream number, bounded by what the
// 16-bit block counters reach.
uint32_t VerifyStreamChunks(uint16_t stream) {
  // Computed in 64 bits so that the sum cannot overflow before it is bounded. With a chunkCount of
  // 10, stream 3 gets 10 + 30 = 40 chunks; a negative sum becomes 0.
  int64_t chunks = testConfig.chunkCount + 10 * int64_t{stream};
  if (chunks > kMaxStreamChunks) {
    LogPrint("Stream %d : %lld chunks are more than a stream holds, writing %u", stream,
             static_cast<long long>(chunks), kMaxStreamChunks);
    chunks = kMaxStreamChunks;
  }
  return static_cast<uint32_t>(chunks < 0 ? 0 : chunks);
}

// Writes the streams one at a time and enters each in `written`; the caller ends the session.
WriteEnd WritePortion(OXLHandle handle, uint16_t startStream, uint16_t* written, int32_t* error) {
  const uint16_t streamCount = testConfig.streamCount;
  uint16_t remaining = streamCount;
  uint16_t stream = startStream;
  bool resume = false, laterStream = false;
  int failedPasses = 0;
  StreamContext context;
  while (remaining > 0) {
    if (resume) {
      // Keeps the stream number after a tape change; the context below is new, so the stream is
      // written again from its start.
      resume = false;
    } else if (laterStream) {
      int32_t result = OXLRAIDGotoNewStream(handle, &stream);
      if (result != 0) {
        NoteServiceError(result);
        LogPrint("OXLRAIDGotoNewStream Error %d Can only do:%d streams", result,
                 streamCount - remaining);
        // Cuts the run to the finished streams, because the verify portion takes its count from
        // here. If the fourth of five is refused, `remaining` is 2 and the count becomes 3. The
        // caller then verifies those three, and the shortage alone does not fail the test.
        testConfig.streamCount = static_cast<uint16_t>(streamCount - remaining);
        *error = result;
        return WriteEnd::kNoFurtherStream;
      }
    }
    laterStream = true;
    context = StreamContext{};
    context.serviceHandle = handle;
    context.streamChunks = VerifyStreamChunks(stream);
    context.streamNumber = stream;
    // The slot follows the number of finished streams, so a repeated pass overwrites it. If stream
    // 4 fails and 5 takes its place, only 5 is left to be read back.
    written[streamCount - remaining] = stream;
    LogPrint("Writing stream:%d", stream);
    int32_t result = WriteTestStream(&context);
    if (result == 0) {
      LogPrint("\n%d Stream done\n\r", streamCount - remaining + 1);
      --remaining;
      failedPasses = 0;
    } else if (result == OXL_E_TAPE_FULL) {
      resume = true;
      if (SpanToNewTape(handle) != 0) {
        *error = OXL_E_TAPE_FULL;
        return WriteEnd::kTapeChangeFailed;
      }
    } else if (++failedPasses >= kMaxStreamPasses) {
      LogGaveUp(stream, result);
      *error = result;
      return WriteEnd::kGaveUp;
    }
  }
  return WriteEnd::kDone;
}

// Reads the written streams back in order. Returns 0 or the error the reading stopped with;
// *closed tells whether the session, tape, group and handle were already released.
int32_t ReadPortion(OXLHandle handle, const uint16_t* written, bool* closed) {
  const uint16_t streamCount = testConfig.streamCount;
  const uint16_t session = static_cast<uint16_t>(testConfig.sessionNumber);
  uint16_t remaining = streamCount;
  bool resume = false, laterStream = false;
  StreamContext context;
  while (remaining > 0) {
    const int i = streamCount - remaining;
    if (resume) {
      resume = false;
    } else if (laterStream) {
      // Moves from the stream just read to the next one in the list. The first stream needs no
      // move, nor does one that continues after a tape change.
      int32_t result = OXLRAIDGotoStream(handle, written[i - 1], written[i]);
      if (result != 0) {
        LogPrint("OXLRAIDGotoStream Error");
        // Released here and flagged through *closed, so that BackupVerifyTest does not end the
        // same session a second time.
        EndTestSession(handle);
        *closed = true;
        return result;
      }
    }
    laterStream = true;
    context = StreamContext{};
    context.serviceHandle = handle;
    context.streamNumber = written[i];
    context.expectedSession = session;
    LogPrint("Reading stream:%d", written[i]);
    int32_t result = ReadTestStream(&context);
    TakeHeaderChunkCount(&context, 1);
    LogPrint("Finish Reading stream:%d", written[i]);
    if (result == 0) {
      --remaining;
    } else if (result == OXL_E_CONTINUATION_BLOCK) {
      // The stream goes on with another tape. The session on this one is closed first, and
      // `remaining` is left alone so that the next turn reads the same stream number. If closing
      // fails, *closed stays false and the caller does the release.
      int32_t closeResult = OXLCloseSession(handle);
      if (closeResult != 0) return closeResult;
      resume = true;
      SpanToNextTape(handle);
    } else {
      LogPrint("ReadThreadError: %d", result);
      return result;
    }
  }
  return 0;
}

// Returns -1 so that a failed set-up step can close the handle and give the test's result in one
// statement.
int32_t FailSetUp(OXLHandle handle) {
  OXLCloseHandle(handle);
  return -1;
}

// Once the written session failed to end, its data is not on tape whatever the verify
// portion then reads: that error is the test's result.
int32_t VerifyResult(int32_t endError, int32_t result) { return endError != 0 ? endError : result; }

}  // namespace

// Writes a session, ends it, connects the tape again for reading and reads the streams back, all
// on one handle. Both times are stored twice: once reading starts, those of the read portion
// replace those of the write portion, so a run that fails between the two hands back the times of
// the writing.
int32_t BackupVerifyTest(int32_t* startTime, int32_t* endTime) {
  LogBanner("*                       Backup and Verify  TEST                 *");
  LogPrint("StartTime (%s)", TimeStampText());
  // Checked before anything is opened, since `written` has room for kMaxVerifyStreams numbers and
  // the write portion does not check its index.
  if (testConfig.streamCount > kMaxVerifyStreams) {
    LogPrint("Backup and Verify of %d streams: at most %d streams, Error %d",
             testConfig.streamCount, kMaxVerifyStreams, -1);
    return -1;
  }
  OXLHandle handle;
  if (OpenTestGroup(OXL_ACCESS_VERIFY, &handle) != 0) return -1;
  if (!ConnectTestTape(handle, OXL_CONNECT_WRITE)) return FailSetUp(handle);
  LogPrint("Positioning Tape to new Session....");
  int32_t result = OXLGotoNewSession(handle, &testConfig.sessionNumber);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLGototNewSession, Error, %d", result);
    return FailSetUp(handle);
  }
  LogPrint("New Session Number        : %d", testConfig.sessionNumber);
  uint16_t written[kMaxVerifyStreams];
  // A failed tape change does not lower the stream count, so the listing and the read start below
  // can take entries that the writing never filled.
  std::memset(written, 0, sizeof written);
  uint16_t startStream = 0;
  const uint32_t session = static_cast<uint32_t>(testConfig.sessionNumber);
  // Started with one stream because they are written one after another; WritePortion requests the
  // others.
  result = OXLStartSession(handle, session, 1, &startStream);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLStartSession Error %d", result);
    return FailSetUp(handle);
  }
  LogPrint("Streams requested %d, Start Stream No %d", testConfig.streamCount, startStream);
  spanChunkNumber = 0;
  *startTime = CalendarNow();

  int32_t writeError = 0;
  WriteEnd writeEnd = WritePortion(handle, startStream, written, &writeError);
  *endTime = CalendarNow();
  if (writeEnd == WriteEnd::kGaveUp) {
    // The result of ending the session is dropped here, as the write error already decides the
    // test. Nothing is read back.
    CloseWriteSession(handle);
    LogPrint("End of Verify Test..");
    return writeError;
  }
  // A failed tape change leaves the session as it is; the streams written so far are read,
  // and the test fails with tape full whatever the reading gives: the streams asked for were
  // not all written.
  int32_t endError = writeEnd == WriteEnd::kTapeChangeFailed ? writeError : 0;
  if (writeEnd == WriteEnd::kDone || writeEnd == WriteEnd::kNoFurtherStream) {
    // Only the session and the tape are let go; the handle and its group stay open for the read
    // portion, which connects the tape again.
    endError = EndWriteSession(handle);
    OXLDisconnectTape(handle);
  }

  // Read again after the writing, which may have lowered it.
  const uint16_t streamCount = testConfig.streamCount;
  LogPrint("Start Verify Portion of Test..");
  LogPrint("Needs to verify %d streams.", streamCount);
  for (int i = 0; i < streamCount; ++i) LogPrint("%d stream, ", written[i]);
  // FailSetUp runs as an argument, so the handle is closed even when VerifyResult returns the
  // earlier error in place of -1.
  if (!ConnectTestTape(handle, OXL_CONNECT_READ)) return VerifyResult(endError, FailSetUp(handle));
  LogPrint("Positioning Tape to Session %d...", testConfig.sessionNumber);
  result = OXLGotoSession(handle, session);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLGototSession, Error, %d", result);
    return VerifyResult(endError, FailSetUp(handle));
  }
  LogPrint("Session   : %d", testConfig.sessionNumber);
  uint16_t total = 0;
  // Passes the numbers collected while writing, in the order in which ReadPortion goes through
  // them.
  result = OXLStartReadSession(handle, session, streamCount, 1, written, &total);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLStartSession Error %d", result);
    return VerifyResult(endError, FailSetUp(handle));
  }
  LogPrint("Streams requested %d", streamCount);
  *startTime = CalendarNow();

  bool closed = false;
  result = ReadPortion(handle, written, &closed);
  *endTime = CalendarNow();
  if (result == 0) LogPrint("End of session..");
  if (!closed) EndTestSession(handle);
  LogPrint("End of Verify Test..");
  return VerifyResult(endError, result);
}
