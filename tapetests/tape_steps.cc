// Shared pieces of the tape tests.
#include "tapetests/tape_steps.h"

#include <cstring>

#include "platform/clock.h"
#include "tapetests/stream_worker.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"
#include "toolbase/service_handle.h"

const char kBannerRule[] = "*****************************************************************";
const OXLSessionEndBlock kSessionEndBlock = {};
int32_t spanChunkNumber = 0;

void LogBanner(const char* title) {
  LogPrint("%s", kBannerRule);
  LogPrint("%s", title);
  LogPrint("%s", kBannerRule);
}

// All callers share one static record. Both words are set again on each call, so whatever was
// written through the pointer earlier does not carry over.
OXLTapeEnumRecord* TapeEnumRecord() {
  static OXLTapeEnumRecord record;
  record.word0 = 0;
  record.word1 = 1;
  return &record;
}

int32_t CalendarNow() { return static_cast<int32_t>(platform::CalendarSeconds()); }

// The count printed is the constant kMaxStreamPasses, not a measured one, so call this only once a
// stream has used up that many passes.
void LogGaveUp(uint16_t stream, int32_t error) {
  LogPrint("Stream %d failed %d times, giving up, Error %d", stream, kMaxStreamPasses, error);
}

// On 0 the caller owns the handle and the selected group. On -1 nothing is left to release, since
// a failed select closes the handle here.
int32_t OpenTestGroup(uint32_t access, OXLHandle* handle) {
  if (OpenServiceHandle(OXL_OPEN_SESSION, "TEST", handle) != 0) return -1;
  int32_t result = OXLSelectGroup(*handle, testConfig.groupName, access);
  if (result != 0) {
    OXLCloseHandle(*handle);
    NoteServiceError(result);
    LogPrint("Error Selecting GROUP, Error %d", result);
    return -1;
  }
  return 0;
}

// A false result leaves the handle open and the group selected, so the caller must still release
// both. What the connect call writes to `tape` and `connectInfo` is dropped.
bool ConnectTestTape(OXLHandle handle, uint32_t mode) {
  int32_t result = OXLEnumTape(handle, TapeEnumRecord());
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLEnumTape Error %d", result);
    return false;
  }
  OXLTapeBuffer tape;
  uint32_t connectInfo = 0;
  result = OXLConnectToTape(handle, 0, &tape, &connectInfo, mode);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXL ConnecttoTape Error, %d", result);
    return false;
  }
  return true;
}

// Undoes the setup in reverse order: session, tape, group, then the handle the other calls need.
// Results are ignored.
void EndTestSession(OXLHandle handle) {
  OXLEndSession(handle, &kSessionEndBlock);
  OXLDisconnectTape(handle);
  OXLReleaseGroup(handle);
  OXLCloseHandle(handle);
}

// Ends only the session. Tape, group and handle stay as they are, and a failure is noted and
// logged before it is returned.
int32_t EndWriteSession(OXLHandle handle) {
  const int32_t result = OXLEndSession(handle, &kSessionEndBlock);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLEndSession Error %d", result);
  }
  return result;
}

// The release calls run even when ending the session failed, and the caller gets that first
// result, not theirs.
int32_t CloseWriteSession(OXLHandle handle) {
  const int32_t result = EndWriteSession(handle);
  OXLDisconnectTape(handle);
  OXLReleaseGroup(handle);
  OXLCloseHandle(handle);
  return result;
}

// The configured count is held between 1 and kMaxBatchStreams, so 0 or a negative setting still
// gives batches of one. With a limit of 4, 10 remaining streams go as 4, 4 and 2, and 0 remaining
// gives 0. The cast loses nothing, because it is reached only when the limit is no larger than the
// 16-bit `remaining`.
uint16_t BatchSize(uint16_t remaining) {
  int32_t limit = testConfig.concurrentStreams;
  if (limit < 1) limit = 1;
  if (limit > kMaxBatchStreams) limit = kMaxBatchStreams;
  return remaining < limit ? remaining : static_cast<uint16_t>(limit);
}
