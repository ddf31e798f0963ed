// Option parsing: each argument is known by its second character; the first is not looked
// at, so /b5 means the same as -b5.
#include "shell/options.h"

#include <strings.h>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "toolbase/run_config.h"

namespace {

constexpr int64_t kRawSizeUnit = 1253376;  // bytes per -ks step (1224 KB)
constexpr int kMaxConcurrentStreams = 20;
constexpr int kMaxChunkCount = 65536;

// The cast is needed because tolower is undefined for negative values other than EOF, which a
// plain char above 127 can be.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Reads a decimal number the way "%d" does: blanks skipped, an optional sign, digits up to
// the first non-digit. Returns false (and leaves *value) when there is no number. The value
// is kept in its low 32 bits.
bool ReadNumber(const char* text, int32_t* value) {
  const char* p = text;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Also the way out for an option without a number: for -b the text is empty and the terminating
  // zero is no digit.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  // Unsigned arithmetic wraps where signed overflow would be undefined: 4294967296 ends as 0.
  uint32_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)))
    v = v * 10u + static_cast<uint32_t>(*p++ - '0');
  // Negated while still unsigned: for -2 this gives 4294967294, which the cast below turns into
  // -2.
  if (negative) v = 0u - v;
  *value = static_cast<int32_t>(v);
  return true;
}

// Drops the result on purpose of the rule for all options: without a number the field keeps the
// value it had.
void ReadSigned(const char* text, int32_t* field) { ReadNumber(text, field); }

void ReadUnsigned16(const char* text, uint16_t* field) {
  int32_t v;
  // Keeps the low 16 bits: 65538 is stored as 2 and -1 as 65535.
  if (ReadNumber(text, &v)) *field = static_cast<uint16_t>(v);
}

// Tells the raid options from the restore counts by the third and fourth letters. Each number is
// read just after the letters already matched, so the pointer cannot pass the terminating zero.
void ParseRaidOption(const char* arg, size_t len) {
  TestConfig& c = testConfig;
  char third = len > 2 ? Lower(arg[2]) : '\0';
  char fourth = len > 3 ? Lower(arg[3]) : '\0';
  switch (third) {
    case 'c':
      c.raidCreate = true;
      break;
    case 'r':
      c.raidRemove = true;
      break;
    case 'a':
      // The flag is set even when no number follows; -ra alone leaves assignDrive as it was.
      c.raidAssign = true;
      ReadUnsigned16(arg + 3, &c.assignDrive);
      break;
    case 's':
      // -rss5 sets the raid device to 5, while -rs5 is the serial restore count.
      if (fourth == 's') {
        ReadUnsigned16(arg + 4, &c.raidDevice);
      } else {
        ReadSigned(arg + 3, &c.serialRestoreCount);
      }
      break;
    case 'l':
      ReadUnsigned16(arg + 3, &c.raidLevel);
      break;
    default:
      ReadSigned(arg + 2, &c.restoreCount);
      break;
  }
}

// The letter after k is compared as written: -kC5 is -k alone.
void ParseRawOption(const char* arg, size_t len) {
  TestConfig& c = testConfig;
  // Set before the next letter is looked at, so any -k option selects the raw read mode, even one
  // with an unknown letter.
  c.rawRead = true;
  char third = len > 2 ? arg[2] : '\0';
  switch (third) {
    case 'c':
      ReadSigned(arg + 3, &c.rawChunkKB);
      std::printf("Using %d KB block reads\n", c.rawChunkKB);
      break;
    case 'd': {
      // Counts up to a blank, the end or one less than the buffer, which leaves room for the
      // terminating zero.
      size_t n = 0;
      const char* src = arg + 3;
      while (src[n] && src[n] != ' ' && n < sizeof c.rawDrive - 1) ++n;
      std::memcpy(c.rawDrive, src, n);
      c.rawDrive[n] = '\0';
      break;
    }
    case 'i':
      ReadSigned(arg + 3, &c.rawMaxIO);
      break;
    case 's': {
      int32_t n;
      if (ReadNumber(arg + 3, &n)) {
        c.rawSizeNumber = n;
        // The exact product is kept in 64 bits for CheckSettings, since the 32-bit field below
        // wraps: for 1714 this holds 2148286464 and rawTotalBytes becomes -2146680832.
        c.rawTotalBytesWanted = static_cast<int64_t>(n) * kRawSizeUnit;
        c.rawTotalBytes =
            static_cast<int32_t>(static_cast<uint32_t>(n) * static_cast<uint32_t>(kRawSizeUnit));
      }
      break;
    }
    case 't':
      ReadSigned(arg + 3, &c.rawThreads);
      break;
    default:
      break;
  }
}

}  // namespace

// Goes through the arguments from left to right, so of two options that set the same field the
// later one wins. Unknown letters are skipped without a message. Values are stored as given; their
// ranges are checked later by CheckSettings.
void ParseOptions(int argc, char** argv) {
  TestConfig& c = testConfig;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Has to come before the switch, where the letter s would take -speed as a start session. Only
    // the whole word matches, so -speedy ends there, finds no number and changes nothing.
    if (strcasecmp(arg, "-speed") == 0) {
      c.speedTest = true;
      continue;
    }
    size_t len = std::strlen(arg);
    if (len < 2) continue;
    char third = len > 2 ? Lower(arg[2]) : '\0';
    switch (Lower(arg[1])) {
      case 'm':
        c.monitor = true;
        if (third == 'l') c.monitorMultiLine = true;
        break;
      case 'b':
        if (third == 's') {
          ReadSigned(arg + 3, &c.serialBackupCount);
        } else {
          ReadSigned(arg + 2, &c.backupCount);
        }
        break;
      case 'r':
        ParseRaidOption(arg, len);
        break;
      case 'f':
        c.formatFirst = true;
        break;
      case 'c': {
        int32_t n;
        if (ReadNumber(arg + 2, &n)) c.chunkCount = n;
        break;
      }
      case 's':
        ReadSigned(arg + 2, &c.restoreStartSession);
        break;
      case 'n':
        if (third == 'c') {
          ReadSigned(arg + 3, &c.concurrentStreams);
        } else {
          ReadUnsigned16(arg + 2, &c.streamCount);
        }
        break;
      case 'k':
        ParseRawOption(arg, len);
        break;
      case 'u':
        c.askDebugLevel = true;
        break;
      case 'd':
        ReadUnsigned16(arg + 2, &c.formatDevice);
        break;
      case 'g': {
        int32_t n;
        if (ReadNumber(arg + 2, &n)) {
          // The name is built from the stored 16-bit number, so the two agree: -g65539 gives 3 and
          // RGROUP3.
          c.groupNumber = static_cast<uint16_t>(n);
          std::snprintf(c.groupName, sizeof c.groupName, "RGROUP%d", c.groupNumber);
        }
        break;
      }
      case 'q':
        // Takes effect at its place in the list: -q -c500 runs with 500 chunks, -c500 -q with
        // 2000.
        c.chunkCount = 2000;
        c.formatFirst = true;
        c.speedTest = true;
        break;
      case 'h':
        c.askRestoreStreams = true;
        break;
      case 'v':
        c.manageDevices = true;
        break;
      case 'y':
        if (third == 'c') {
          c.listScsi = true;
        } else {
          c.listDevices = true;
        }
        break;
      case 'z':
        ReadSigned(arg + 2, &c.verifyBackupCount);
        break;
      default:
        break;
    }
  }
  // Done after the loop so that a speed test has one backup and one restore even when -b5 or -r3
  // follows it.
  if (c.speedTest) {
    c.backupCount = 1;
    c.restoreCount = 1;
  }
}

RunMode TestRunMode() {
  if (testConfig.monitor) return RunMode::kMonitor;
  if (testConfig.rawRead) return RunMode::kRawRead;
  return RunMode::kTestRun;
}

// Looks only at what the given mode uses, so a bad -nc does not stop the monitor or a raw read.
// The first problem found is the only one reported.
bool CheckSettings(RunMode mode, char* message, size_t size) {
  const TestConfig& c = testConfig;
  switch (mode) {
    case RunMode::kMonitor:
      return true;
    case RunMode::kRawRead:
      // Tests the 64-bit product, as the 32-bit one may have wrapped into range. The largest
      // accepted number is 2147483647 / 1253376 = 1713.
      if (c.rawTotalBytesWanted < 0 || c.rawTotalBytesWanted > INT32_MAX) {
        std::snprintf(message, size,
                      "Option -ks%d: %" PRId64 " bytes does not fit; accepted -ks0 to -ks%" PRId64,
                      c.rawSizeNumber, c.rawTotalBytesWanted, INT32_MAX / kRawSizeUnit);
        return false;
      }
      return true;
    case RunMode::kTestRun:
      break;
  }
  if (c.concurrentStreams < 1 || c.concurrentStreams > kMaxConcurrentStreams) {
    std::snprintf(message, size, "Option -nc%d: concurrent streams must be 1 to %d",
                  c.concurrentStreams, kMaxConcurrentStreams);
    return false;
  }
  // The field is unsigned, so no lower check is needed; -n-1 arrives as 65535 and is refused under
  // that number.
  if (c.streamCount > kMaxStreamList) {
    std::snprintf(message, size, "Option -n%u: stream count must be 0 to %d",
                  static_cast<unsigned>(c.streamCount), kMaxStreamList);
    return false;
  }
  int32_t chunks = c.chunkCount;
  if (chunks < 1 || chunks > kMaxChunkCount) {
    std::snprintf(message, size, "Option -c%d: chunk count must be 1 to %d", chunks,
                  kMaxChunkCount);
    return false;
  }
  return true;
}
