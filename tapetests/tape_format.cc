// The format step.
#include "tapetests/tape_format.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "tapetests/tape_steps.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"
#include "toolbase/service_handle.h"

const char kTestTapeName[] = "MORVANE-INVALID TAPE";

// Zeroing the whole record first means any field not assigned below goes to the service as zero.
void MakeTestTapeFormat(OXLFormatParams* params) {
  std::memset(params, 0, sizeof *params);
  // The copy takes the terminating NUL too: 20 characters plus 1, so tapeName needs at least 21
  // bytes. A longer label that no longer fits stops the build here.
  static_assert(sizeof kTestTapeName <= sizeof params->tapeName);
  std::memcpy(params->tapeName, kTestTapeName, sizeof kTestTapeName);
  params->expirationDate = static_cast<uint32_t>(CalendarNow()) + kTestTapeLifetime;
  params->sessionNo = static_cast<uint16_t>(testConfig.sessionNumber);
  params->formatMode = 2;
}

int32_t FormatTestTape() {
  LogBanner("*                      FORMAT TAPE RAID                         *");
  OXLHandle handle;
  // The handle comes before the prompt, so a failed open returns without asking for a device or
  // changing testConfig.
  if (OpenServiceHandle(OXL_OPEN_ADMIN, "TEST", &handle) != 0) return -1;
  if (testConfig.formatDevice == kAskFormatDevice) {
    platform::EndOfInputPrompt prompt("Enter RAID Device number");
    std::printf("Enter RAID Device number : ");
    platform::DiscardPendingInput();
    // The answer is stored in testConfig, so a later format in the same run uses it without asking
    // again, unless the answer was 0xFFFF itself.
    platform::ReadU16(&testConfig.formatDevice);
  }
  LogPrint("Formatting RAID Device          : %d", testConfig.formatDevice);
  LogPrint("");

  OXLFormatParams params;
  MakeTestTapeFormat(&params);
  OXLDeviceResult results[OXL_DEVICE_RESULTS];
  std::memset(results, 0, sizeof results);
  uint8_t work[OXL_FORMAT_WORK_SIZE];
  int32_t result = OXLFormatTape(handle, testConfig.formatDevice, &params, work, results);
  if (result == 0) {
    LogPrint("RAIDFormat SUCCESS");
    // The close result becomes the return value, so a close that fails with 150 returns 150
    // although the log already says SUCCESS.
    return OXLCloseHandle(handle);
  }
  NoteServiceError(result);
  LogPrint("OXLFormatTape Error, %d", result);
  OXLCloseHandle(handle);
  return -1;
}
