// Device list, version lines, debug level prompt.
#include "toolbase/device_queries.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "tapeservice/oxl.h"
#include "toolbase/log.h"
#include "toolbase/run_summary.h"
#include "toolbase/service_handle.h"

namespace {

// Copies a fixed-width text field of a record into `out`, always NUL-terminated, so a field
// that fills its whole width is never read past.
template <size_t N, size_t M>
void FieldText(char (&out)[M], const char (&field)[N]) {
  // Strictly greater, since the terminator needs a byte of its own: a 32-byte field wants at least
  // 33 bytes of output.
  static_assert(M > N);
  std::memcpy(out, field, N);
  out[N] = '\0';
}

}  // namespace

int32_t ListServiceDevices() {
  OXLHandle handle;
  if (OpenServiceHandle(OXL_OPEN_ADMIN, "TEST", &handle) != 0) return -1;
  uint16_t count = 0;
  uint16_t unused = 0;
  // The result is not looked at: count starts at 0, so a failed call that leaves it alone gives a
  // table with no rows.
  OXLGetDeviceCount(handle, &count, &unused, 0xFFFF);
  PrintDeviceTableHeader();
  for (int i = 0; i < count; ++i) {
    ServiceDeviceRecord device;
    std::memset(&device, 0, sizeof device);
    // The first device that cannot be read ends the list, but the closing rule is still printed,
    // the handle closed and 0 returned.
    if (OXLGetDeviceInfo(handle, static_cast<uint32_t>(i), &device) != 0) break;
    char inquiry[sizeof device.inquiry + 1];
    FieldText(inquiry, device.inquiry);
    PrintDeviceTableRow(i, device.board, device.bus, device.scsiId, device.lun, device.deviceClass,
                        inquiry);
  }
  PrintDeviceTableRule();
  std::fflush(stdout);
  OXLCloseHandle(handle);
  return 0;
}

int32_t ShowVersionInfo() {
  OXLHandle handle;
  if (OpenServiceHandle(OXL_OPEN_ADMIN, "TEST", &handle) != 0) return -1;
  ServiceVersionRecord v;
  // Zeroed first because the query's result is not checked: a failed query then logs empty texts
  // and "Ver 0.0 Rev 0".
  std::memset(&v, 0, sizeof v);
  OXLGetVersion(handle, &v);
  // The handle can go now, as everything below works from the local record.
  OXLCloseHandle(handle);

  char name[sizeof v.libraryName + 1], oem[sizeof v.oemText + 1];
  char date[sizeof v.revisionDate + 1], time[sizeof v.revisionTime + 1];
  char description[sizeof v.description + 1];
  FieldText(name, v.libraryName);
  FieldText(oem, v.oemText);
  FieldText(date, v.revisionDate);
  FieldText(time, v.revisionTime);
  FieldText(description, v.description);
  LogPrint("Test Time      : %s", TimeStampText());
  // Each number becomes one character, '0' + 2 being '2', which gives a digit only for 0 to 9.
  LogPrint("OXL Version    : %s Ver %c.%c Rev %c", name, '0' + v.majorVersion, '0' + v.minorVersion,
           '0' + v.revision);
  LogPrint("OEM            : %s", oem);
  LogPrint("Revision Date  : %s", date);
  LogPrint("Revision Time  : %s", time);
  LogPrint("Description    : %s", description);
  LogPrint("");
  return 0;
}

void AskDebugLevel() {
  OXLHandle handle;
  // Builds the parameters itself, with an empty server name, instead of calling OpenServiceHandle,
  // so it must also note and log a failure itself.
  OXLHandleParams params = MakeHandleParams(OXL_OPEN_ADMIN, "", "TEST", 1);
  int32_t result = OXLCreateHandle(&handle, params);
  if (result != 0) {
    NoteServiceError(result);
    LogPrint("Error Creating OXLHandle, %d,0x%x", result, result);
    return;
  }
  platform::DiscardPendingInput();
  int32_t level = -1;
  platform::EndOfInputPrompt prompt("Debug Level");
  for (;;) {
    std::printf("Debug Level: ");
    platform::ReadResult read = platform::ReadInt(&level);
    if (read == platform::ReadResult::kEndOfInput) {
      OXLCloseHandle(handle);
      return;
    }
    // The cast lets one comparison refuse both sides: -1 turns into 4294967295, which is above 10.
    // The read result is tested first, so a level left over from an earlier round is not accepted
    // after a failed read.
    if (read == platform::ReadResult::kOk && static_cast<uint32_t>(level) <= 10) break;
    std::printf("Invalid Debug Level.\n");
    platform::DiscardPendingInput();
  }
  OXLSetDebugLevel(handle, static_cast<uint32_t>(level), 0);
  OXLCloseHandle(handle);
}
