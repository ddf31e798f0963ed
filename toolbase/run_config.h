// TestConfig: the process-wide settings of morvane, from the command line and from the tests.
// Written by the main thread only; stream workers read it and leave what they found in their
// own contexts, which the main thread takes over once they ended.
#pragma once

#include <cstdint>

constexpr int kMaxStreamList = 256;
constexpr uint16_t kNoGroupNumber = 0xFFFF;
constexpr uint16_t kAskFormatDevice = 0xFFFF;

struct TestConfig {
  int32_t chunkCount;
  int32_t concurrentStreams;
  int32_t sessionNumber;
  int32_t restoreStartSession;
  uint16_t groupNumber;
  char groupName[52];
  uint16_t formatDevice;
  uint16_t streamCount;
  uint16_t streamList[kMaxStreamList];
  char serverName[64];
  int32_t connectionKind;
  int32_t backupCount;
  int32_t restoreCount;
  int32_t serialBackupCount;
  int32_t serialRestoreCount;
  int32_t verifyBackupCount;
  bool speedTest;
  bool formatFirst;
  bool askRestoreStreams;
  bool listDevices;
  bool listScsi;
  bool askDebugLevel;
  bool manageDevices;
  bool monitor;
  bool monitorMultiLine;
  bool rawRead;
  int32_t rawChunkKB;
  int32_t rawMaxIO;
  int32_t rawTotalBytes;
  int32_t rawThreads;
  char rawDrive[100];
  bool raidCreate;
  bool raidRemove;
  bool raidAssign;
  uint16_t raidDevice;
  uint16_t assignDrive;
  uint16_t raidLevel;

  // Not a setting: the last -ks number and its byte count before it is cut to 32 bits, so a
  // size that does not fit can be refused.
  int32_t rawSizeNumber;
  int64_t rawTotalBytesWanted;
};

extern TestConfig testConfig;

// Puts every field back to its start value (done once before main; tests call it again).
void ResetTestConfig();
