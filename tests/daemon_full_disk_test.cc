// The daemon on a home whose disk fills up (a small tmpfs, mounted by the test; skipped where
// this process may not mount): an earlier session restores while the disk is full, a backup
// after the disk grew works on the same daemon, the cartridges check clean, and the session
// that failed is marked so and erased like any other.
#include <sys/mount.h>

#include <filesystem>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"

namespace {

using namespace daemon_testing;

uint64_t Bytes(const std::string& path) {
  std::error_code ec;
  return std::filesystem::file_size(path, ec);
}

TEST(DaemonFullDiskTest, RestoresWhileFullAndBacksUpAgainOnceThereIsRoom) {
  DaemonHome home;
  Tmpfs disk(home.path(), 4);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  ASSERT_NO_FATAL_FAILURE(home.Start());

  // Session 1 fits; session 2 fills the disk.
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("writer")), OXL_OK);
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  int32_t session = 0;
  ASSERT_EQ(WriteSession(h, 2, 4, &session), OXL_OK);
  ASSERT_EQ(session, 1);
  EXPECT_EQ(WriteSession(h, 2, 100, &session), OXL_E_IO);
  ASSERT_EQ(session, 2);
  EXPECT_EQ(OXLEndSession(h, nullptr), OXL_E_IO);
  OXLCloseHandle(h);

  std::vector<uint32_t> blocks;
  EXPECT_EQ(CheckSession("RGROUP0", 1, 2, &blocks), OXL_OK) << "restore while the disk is full";
  EXPECT_EQ(blocks, (std::vector<uint32_t>{4, 4}));

  ASSERT_TRUE(disk.Grow(64));
  ASSERT_EQ(OXLCreateHandle(&h, Params("writer")), OXL_OK);
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  EXPECT_EQ(WriteSession(h, 2, 8, &session), OXL_OK) << "backup on the same daemon";
  EXPECT_EQ(session, 3);
  OXLCloseHandle(h);
  EXPECT_EQ(CheckSession("RGROUP0", 1, 2, &blocks), OXL_OK);
  EXPECT_EQ(CheckSession("RGROUP0", 3, 2, &blocks), OXL_OK);
  EXPECT_EQ(blocks, (std::vector<uint32_t>{8, 8}));

  const std::string drive1 = home.path() + "/cartridges/drive1-0.cart";
  const std::string drive2 = home.path() + "/cartridges/drive2-0.cart";
  ProgramRun check = home.Run({"check", drive1, drive2});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("session 2 volume 1: failed"), std::string::npos) << check.out;

  // The failed session's room is the tape's until the operator erases it: the cartridges
  // hold well over the 24 blocks of sessions 1 and 3.
  EXPECT_GT(Bytes(drive1) + Bytes(drive2), 2 * 4096u + (24 + 10) * 65536u);
  ASSERT_EQ(OXLCreateHandle(&h, Params("operator")), OXL_OK);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  EXPECT_EQ(OXLRAIDErase(h, 0, 0, results), OXL_OK);
  OXLCloseHandle(h);
  EXPECT_EQ(Bytes(drive1), 4096u);
  EXPECT_EQ(Bytes(drive2), 4096u);

  home.Stop();
}

}  // namespace
