// The merge test.
#include "tapetests/merge.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "tapetests/tape_steps.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"
#include "toolbase/service_handle.h"

namespace {

using platform::ReadResult;

constexpr size_t kGroupNameBytes = 16;  // 15 characters and the NUL

// Positions the tape to the start of `session`. On failure logs it and closes the handle.
bool PositionTape(OXLHandle handle, uint16_t session) {
  std::printf("Positioning Tape to Session %d....\n", session);
  const int32_t result = OXLGotoSession(handle, session);
  if (result == 0) return true;
  NoteServiceError(result);
  LogPrint("OXLGototSession, Error, %d", result);
  OXLCloseHandle(handle);
  return false;
}

// Reads `stream` until a read fails, giving every delivered block back; the failed read is
// the end of the stream whatever its number.
void ReadStreamToEnd(OXLHandle handle, uint16_t stream) {
  for (;;) {
    void* block = nullptr;
    uint32_t length = 0;
    const int32_t result = OXLRAIDReadBlockDaemon(handle, &block, &length, stream);
    std::fputs("*", stdout);
    if (result != 0) {
      NoteServiceError(result);
      LogPrint("OXLReadBlockDaemon Error: %d", result);
      return;
    }
    OXLReleaseBuffers(handle, block, 1);
  }
}

}  // namespace

int32_t MergeTapeTest() {
  LogBanner("*                      Merge TEST                               *");
  LogPrint("Session %d, StartTime %s", testConfig.sessionNumber, TimeStampText());
  OXLHandle handle;
  if (OpenServiceHandle(OXL_OPEN_SESSION, "Merge", &handle) != 0) return -1;
  char group[kGroupNameBytes];
  std::memset(group, 0, sizeof group);
  int32_t typed = 0;
  {
    HandleClosedAtEndOfInput closeAtEnd(handle);
    std::fputs("GroupName: ", stdout);
    // A longer name keeps its first 15 characters; the rest of the word is dropped.
    if (platform::ReadWord(group, sizeof group) == ReadResult::kEndOfInput) return -1;
    std::fputs("Session #? ", stdout);
    const ReadResult read = platform::ReadInt(&typed);
    if (read == ReadResult::kEndOfInput) return -1;
    // As at every number prompt of the menus: a value no one typed is never used.
    if (read == ReadResult::kNotANumber) {
      std::printf("No number was given for Session.\n");
      OXLCloseHandle(handle);
      return -1;
    }
  }
  // The session travels in its low 16 bits.
  const uint16_t session = static_cast<uint16_t>(typed);

  uint16_t groupType = 0;
  int32_t result = OXLGetGroupType(handle, group, &groupType);
  if (result != 0) {
    OXLCloseHandle(handle);
    NoteServiceError(result);
    LogPrint("Get group type error:[%s], Error %d", group, result);
    return -1;
  }
  if (groupType == OXL_GROUP_PLAIN) {
    OXLCloseHandle(handle);
    LogPrint("Not RAID group error:[%s], Error %d", group, 0);
    return -1;
  }
  result = OXLSelectGroup(handle, group, OXL_ACCESS_READ);
  if (result != 0) {
    OXLCloseHandle(handle);
    NoteServiceError(result);
    LogPrint("Error Selecting GROUP, Error %d", result);
    return -1;
  }
  if (!ConnectTestTape(handle, OXL_CONNECT_READ)) {
    OXLCloseHandle(handle);
    return -1;
  }
  if (!PositionTape(handle, session)) return -1;

  uint16_t stream = 0;
  uint16_t remaining = 0;
  bool firstPass = true;
  for (;;) {
    LogPrint("Session:%d Stream:%d Stream Remaining:%d", session, stream, remaining);
    testConfig.streamList[0] = stream;
    uint16_t total = 0;
    result = OXLStartReadSession(handle, session, 1, 1, testConfig.streamList, &total);
    if (result != 0) {
      NoteServiceError(result);
      LogPrint("OXLStartSession Error %d", result);
      OXLCloseHandle(handle);
      return -1;
    }
    LogPrint("Session: %d Total Streams: %d current Stream:%d", session, total,
             testConfig.streamList[0]);
    bool read = true;
    if (firstPass) {
      firstPass = false;
      remaining = total;
      LogPrint("First Pass remaining:%d", remaining);
      read = remaining != 0;
    }
    if (read) {
      ReadStreamToEnd(handle, stream);
      ++stream;
      --remaining;
    }
    OXLEndSession(handle, &kSessionEndBlock);
    if (remaining == 0) {
      OXLDisconnectTape(handle);
      OXLReleaseGroup(handle);
      OXLCloseHandle(handle);
      LogPrint("End of Merge test.");
      return 0;
    }
    if (!PositionTape(handle, session)) return -1;
  }
}
