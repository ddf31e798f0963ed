// The start values of TestConfig.
#include "toolbase/run_config.h"

#include <cstring>

// Static storage, so it is all zeros until startValues below is constructed; another file's static
// initializer that runs earlier would see those zeros.
TestConfig testConfig;

namespace {
struct StartValues {
  // Fills the settings during static initialization, so main finds them ready.
  StartValues() { ResetTestConfig(); }
} startValues;
}  // namespace

void ResetTestConfig() {
  TestConfig& c = testConfig;
  c.chunkCount = 1000;
  c.concurrentStreams = 3;
  c.sessionNumber = 1;
  c.restoreStartSession = 1;
  c.groupNumber = kNoGroupNumber;
  std::memset(c.groupName, 0, sizeof c.groupName);
  c.formatDevice = kAskFormatDevice;
  c.streamCount = 1;
  std::memset(c.streamList, 0, sizeof c.streamList);
  std::memset(c.serverName, 0, sizeof c.serverName);
  // The start value is a single space, not an empty string.
  std::strcpy(c.serverName, " ");
  c.connectionKind = 1;
  c.backupCount = 0;
  c.restoreCount = 0;
  c.serialBackupCount = 0;
  c.serialRestoreCount = 0;
  c.verifyBackupCount = 0;
  c.speedTest = false;
  c.formatFirst = false;
  c.askRestoreStreams = false;
  c.listDevices = false;
  c.listScsi = false;
  c.askDebugLevel = false;
  c.manageDevices = false;
  c.monitor = false;
  c.monitorMultiLine = false;
  c.rawRead = false;
  c.rawChunkKB = 64;
  c.rawMaxIO = 20;
  // 2000 * 1024 * 1024, which still fits in 32 signed bits.
  c.rawTotalBytes = 2097152000;
  c.rawThreads = 0;
  std::memset(c.rawDrive, 0, sizeof c.rawDrive);
  std::strcpy(c.rawDrive, "0");
  c.raidCreate = false;
  c.raidRemove = false;
  c.raidAssign = false;
  c.raidDevice = 0;
  c.assignDrive = 0;
  c.raidLevel = 0;
  c.rawSizeNumber = 0;
  // Must come after rawTotalBytes is set, since it copies that value into the 64-bit field.
  c.rawTotalBytesWanted = c.rawTotalBytes;
}
