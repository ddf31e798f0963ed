// The tape service interface over the in-process engine, called as the tools call it.
#include "tapeengine/inprocess/oxl_inprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tapeengine/core/engine_testing.h"
#include "tapeservice/oxl.h"

namespace tapeengine {
namespace {

using testing::TempDir;

// Checks the calls first with no engine and then through a whole backup and restore on a temporary
// library. The second test is one story whose steps depend on each other: format the tape, write
// session 1 with two streams interleaved, read each stream back, then look at the group's devices.
// Open supplies the handle for each stage and records a failure if none is given. The engine is
// set for the whole process, so each test sets the one it needs.
OXLHandle Open(uint32_t mode, const char* client) {
  OXLHandleParams p{};
  p.openMode = mode;
  std::strcpy(p.serverName, " ");
  std::strcpy(p.clientName, client);
  p.connectionKind = 1;
  OXLHandle h = 0;
  EXPECT_EQ(OXLCreateHandle(&h, p), OXL_OK);
  return h;
}

TEST(OxlInprocessTest, NoEngineMeansNoServiceRunning) {
  SetInprocessEngine(nullptr);
  OXLHandle h = 0;
  EXPECT_EQ(OXLCreateHandle(&h, OXLHandleParams{}), OXL_E_SERVICE_NOT_RUNNING);
  // Handle 1 was not opened here, yet the answer is not OXL_E_INVALID_HANDLE: the port looks for
  // the service before it looks for the handle.
  EXPECT_EQ(OXLCloseHandle(1), OXL_E_SERVICE_NOT_RUNNING);
}

TEST(OxlInprocessTest, BackupAndRestoreOfTwoStreamsAsTheToolsDoIt) {
  TempDir dir;
  auto engine = testing::OpenEngine(DefaultLibrary(dir.path()));
  SetInprocessEngine(engine.get());

  OXLHandle admin = Open(OXL_OPEN_ADMIN, "TEST");
  uint16_t count = 0, maximum = 0;
  ASSERT_EQ(OXLGetDeviceCount(admin, &count, &maximum, 0xFFFF), OXL_OK);
  EXPECT_EQ(count, 5);
  ServiceDeviceRecord dev{};
  ASSERT_EQ(OXLGetDeviceInfo(admin, 0, &dev), OXL_OK);
  EXPECT_EQ(dev.deviceClass, uint32_t{OXL_CLASS_CHANGER});
  // Device numbers start at 0, so with a count of 5 the last good one is 4 and count itself must
  // fail.
  EXPECT_NE(OXLGetDeviceInfo(admin, count, &dev), OXL_OK);
  uint16_t type = 0;
  ASSERT_EQ(OXLGetGroupType(admin, "RGROUP0", &type), OXL_OK);
  EXPECT_EQ(type, 1);
  OXLFormatParams fp{};
  fp.formatMode = 2;
  std::strcpy(fp.tapeName, "TEST TAPE");
  fp.sessionNo = 1;
  uint8_t work[OXL_FORMAT_WORK_SIZE];
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(OXLFormatTape(admin, 0, &fp, work, results), OXL_OK);
  ASSERT_EQ(OXLCloseHandle(admin), OXL_OK);
  // The service still runs, so a second close reports the handle and not the service.
  EXPECT_EQ(OXLCloseHandle(admin), OXL_E_INVALID_HANDLE);

  OXLHandle h = Open(OXL_OPEN_SESSION, "TEST");
  OXLTapeEnumRecord e{};
  e.word1 = 1;
  OXLTapeBuffer tape{};
  uint32_t info = 0;
  int32_t session = 0;
  uint16_t first = 0;
  ASSERT_EQ(OXLSelectGroup(h, "RGROUP0", OXL_ACCESS_BACKUP), OXL_OK);
  ASSERT_EQ(OXLEnumTape(h, &e), OXL_OK);
  ASSERT_EQ(OXLConnectToTape(h, 0, &tape, &info, OXL_CONNECT_WRITE), OXL_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(tape.bytes), "TEST TAPE");
  ASSERT_EQ(OXLGotoNewSession(h, &session), OXL_OK);
  // The reading half asks for session 1 literally, so it depends on this number.
  EXPECT_EQ(session, 1);
  ASSERT_EQ(OXLStartSession(h, static_cast<uint32_t>(session), 2, &first), OXL_OK);
  for (uint32_t b = 0; b < 30; ++b) {
    for (uint32_t s = 0; s < 2; ++s) {
      void* buf = nullptr;
      uint32_t avail = 0;
      ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, &avail), OXL_OK);
      // Clears the block before the text goes in at byte 77. The text has 41 characters, so with
      // its NUL it fits the limit of 64.
      std::memset(buf, 0, OXL_BLOCK_SIZE);
      std::snprintf(static_cast<char*>(buf) + 77, 64, "Session - %.3d Stream - %.3d Block - %.6d",
                    session, s, b);
      ASSERT_EQ(OXLRAIDWriteBlockDaemon(h, buf, s), OXL_OK);
    }
  }
  OXLSessionEndBlock end{};
  ASSERT_EQ(OXLEndSession(h, &end), OXL_OK);
  ASSERT_EQ(OXLDisconnectTape(h), OXL_OK);
  ASSERT_EQ(OXLReleaseGroup(h), OXL_OK);
  ASSERT_EQ(OXLCloseHandle(h), OXL_OK);

  h = Open(OXL_OPEN_SESSION, "TEST");
  ASSERT_EQ(OXLSelectGroup(h, "RGROUP0", OXL_ACCESS_READ), OXL_OK);
  ASSERT_EQ(OXLEnumTape(h, &e), OXL_OK);
  ASSERT_EQ(OXLConnectToTape(h, 0, &tape, &info, OXL_CONNECT_READ), OXL_OK);
  ASSERT_EQ(OXLGotoSession(h, 1), OXL_OK);
  uint16_t list[256] = {0, 1};
  uint16_t total = 0;
  ASSERT_EQ(OXLStartReadSession(h, 1, 1, 2, list, &total), OXL_OK);
  EXPECT_EQ(total, 2);
  // Blocks were written alternately to streams 0 and 1 but are read one whole stream at a time, so
  // a block filed under the wrong stream shows in its text.
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t b = 0; b < 30; ++b) {
      void* buf = nullptr;
      uint32_t len = 0;
      ASSERT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, s), OXL_OK);
      char want[64];
      std::snprintf(want, sizeof want, "Session - %.3d Stream - %.3d Block - %.6d", 1, s, b);
      EXPECT_STREQ(static_cast<char*>(buf) + 77, want);
      ASSERT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
    }
    // This is read 31 of a stream of 30 blocks. For stream 0 it must report the end although the
    // blocks of stream 1 are still unread.
    void* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, s), OXL_E_END_OF_STREAM);
  }
  ASSERT_EQ(OXLEndSession(h, &end), OXL_OK);
  ASSERT_EQ(OXLCloseHandle(h), OXL_OK);

  OXLRAIDInfo raid{};
  admin = Open(OXL_OPEN_ADMIN, "TEST");
  ASSERT_EQ(OXLRAIDGetInfo(admin, 0, &raid), OXL_OK);
  EXPECT_EQ(raid.deviceCount, 2);
  EXPECT_EQ(raid.devices[0], 1);
  EXPECT_EQ(raid.devices[1], 2);
  ASSERT_EQ(OXLCloseHandle(admin), OXL_OK);
  // Takes the service away while the engine still exists, since engine is a local that is
  // destroyed when the test returns.
  SetInprocessEngine(nullptr);
}

}  // namespace
}  // namespace tapeengine
