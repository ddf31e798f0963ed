// Tape spanning.
#include "tapetests/spanning.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/console.h"
#include "tapetests/tape_format.h"
#include "tapetests/tape_steps.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

constexpr int kEsc = 27;
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::milliseconds(20);

int WaitForKey() { return platform::ReadKey(true); }

// Waits a second between enumeration attempts, watching for Esc; other keys are dropped.
bool WaitBeforeRetry() {
  const auto end = std::chrono::steady_clock::now() + kRetryPause;
  while (std::chrono::steady_clock::now() < end) {
    // Empties the key queue at each step, so other keys neither end the wait nor remain for a
    // later prompt.
    while (platform::KeyPressed()) {
      int key = platform::ReadKey();
      // A -1 from ReadKey ends the retries just as Esc does.
      if (key == kEsc || key == -1) return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

const SpanConsole kRealConsole = {WaitForKey, WaitBeforeRetry};
const SpanConsole* console = &kRealConsole;

uint32_t SessionNumber() { return static_cast<uint32_t>(testConfig.sessionNumber); }

}  // namespace

// Only the pointer is kept, so the replacement must stay alive until another call changes it. Null
// brings back the real console.
void SetSpanConsole(const SpanConsole* replacement) {
  console = replacement != nullptr ? replacement : &kRealConsole;
}

// A failure returns -1 without closing the handle, which stays with the caller. The continuation
// block is written first, while the full tape is still connected, because it tells a reader that
// the session goes on on another tape.
int32_t SpanToNewTape(OXLHandle handle) {
  int32_t result = OXLContinueBlock(handle);
  if (result != 0) {
    LogPrint("OXLContinueBlock error, %d", result);
    return -1;
  }
  LogPrint("Continuation Block written..");
  OXLDisconnectTape(handle);
  LogPrint("TAPE FULL..CANT WRITE ANYMORE BLOCKS IN THIS TAPE..");
  LogPrint("TAPE SPANS HERE..at Chunk %d", spanChunkNumber);
  std::printf("Insert New tape in drive, and Press any key to continue..");
  // The prompt has no newline, so without the flush it could sit in the buffer while waitKey
  // blocks.
  std::fflush(stdout);
  console->waitKey();

  if (!ConnectTestTape(handle, OXL_CONNECT_WRITE)) return -1;
  OXLFormatParams params;
  MakeTestTapeFormat(&params);
  OXLDeviceResult results[OXL_DEVICE_RESULTS];
  std::memset(results, 0, sizeof results);
  uint8_t work[OXL_FORMAT_WORK_SIZE];
  result = OXLFormatTape(handle, 0, &params, work, results);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLFormatTape Error, %d", result);
    return -1;
  }
  result = OXLContinueSession(handle, SessionNumber());
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLContinueSession, Error %d", result);
    return -1;
  }
  CountTapeChange();
  return 0;
}

// The restore tests call this right after OXLCloseSession has succeeded; the tape is then
// disconnected before the operator is asked to change it.
int32_t SpanToNextTape(OXLHandle handle) {
  OXLDisconnectTape(handle);
  LogPrint("Continuation Block FOUND..");
  std::printf("Insert Next tape in drive, and Press any key to continue..");
  std::fflush(stdout);
  console->waitKey();

  OXLTapeEnumRecord* record = TapeEnumRecord();
  for (;;) {
    // Tried again about once a second until it succeeds, so a drive that is not ready yet does not
    // end the reading. Esc gives up with no tape connected.
    int32_t result = OXLEnumTape(handle, record);
    if (result == 0) break;
    NoteServiceError(result);
    LogPrint("OXLEnumTape Error %d", result);
    if (!console->retryWait()) return -1;
  }
  OXLTapeBuffer tape;
  uint32_t connectInfo = 0;
  // Connects directly because the tape is already enumerated; ConnectTestTape would enumerate it a
  // second time.
  int32_t result = OXLConnectToTape(handle, 0, &tape, &connectInfo, OXL_CONNECT_READ);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXL ConnecttoTape Error, %d", result);
    return -1;
  }
  result = OXLContinueSession(handle, SessionNumber());
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("OXLContinueSession, Error %d", result);
    return -1;
  }
  // Counted only once the session has been continued, so a failed change leaves the count as it
  // was.
  CountTapeChange();
  return 0;
}
