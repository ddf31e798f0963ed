// The test log and the status row.
#include "toolbase/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/text_file.h"
#include "toolbase/run_config.h"

namespace {

constexpr int kLastLogNumber = 98;

std::mutex logMutex;
bool firstLine = true;       // guarded by logMutex
char logFileName[100] = "";  // guarded by logMutex after the first line
// The file claimed: each line goes to it only while its name still leads to it, or to the
// file made again in its place when it was removed.
platform::FileIdentity logFile;  // guarded by logMutex

// Claims the first free name; 98 is taken even when it exists: whatever is there is removed
// (a link itself, never its target) and the name created anew, exclusively all the same.
// Returns 0 or an errno.
int ClaimLogFile() {
  for (int n = 0;; ++n) {
    std::snprintf(logFileName, sizeof logFileName, "morvane%.2d.log", n);
    bool last = n >= kLastLogNumber;
    int error = platform::CreateEmptyFile(logFileName, /*replace=*/last, &logFile);
    if (error != EEXIST || last) return error;
  }
}

std::string Format(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    text.clear();
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

void LogInit() {
  std::lock_guard<std::mutex> lock(logMutex);
  firstLine = true;
  logFileName[0] = '\0';
}

int32_t LogPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = Format(format, args);
  va_end(args);

  std::lock_guard<std::mutex> lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  int error;
  line += "\r\n";
  if (firstLine) {
    firstLine = false;
    error = ClaimLogFile();
    if (error == 0) error = platform::AppendToFile(logFileName, line, &logFile);
  } else {
    error = platform::AppendToFile(logFileName, line, &logFile);
  }
  if (error != 0) {
    std::fputs("Cannot open file\n", stdout);
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

const char* LogFileName() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logFileName;
}

uint16_t StatusColumn(unsigned slot) {
  uint16_t slots = static_cast<uint16_t>(testConfig.concurrentStreams);
  if (slots == 0) slots = 1;  // the settings check refuses 0; never divide by it
  return static_cast<uint16_t>((80 / slots) * static_cast<uint16_t>(slot));
}

void ShowStatus(unsigned slot, const char* text) {
  platform::StatusRowWrite(StatusColumn(slot), text);
}

const char* TimeStampText() {
  static char text[26];
  platform::AscTimeText(text);
  return text;
}
