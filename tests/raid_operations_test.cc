// The RAID device operations of the management menu and the operator's commands, on the real
// daemon: liboxl.so calls and `tapeengine` commands against a daemon on a temporary home.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"
#include "tests/daemon_testing.h"
#include "tests/other_user.h"

namespace {

using daemon_testing::DaemonHome;
using daemon_testing::Open;
using daemon_testing::Params;

OXLHandle Admin() {
  OXLHandle h = 0;
  OXLHandleParams p = Params("TEST");
  p.openMode = OXL_OPEN_ADMIN;
  EXPECT_EQ(OXLCreateHandle(&h, p), OXL_OK);
  return h;
}

// Writes one session of `streams` x `blocks` on `group`; its number, or -1.
int32_t Backup(const char* group, uint16_t streams, uint32_t blocks) {
  OXLHandle h = 0;
  if (OXLCreateHandle(&h, Params("writer")) != OXL_OK) return -1;
  int32_t session = -1;
  int32_t rc = Open(h, group, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  if (rc == OXL_OK) rc = daemon_testing::WriteSession(h, streams, blocks, &session);
  OXLCloseHandle(h);
  return rc == OXL_OK ? session : -1;
}

// A block of text that compresses well, different for each block.
void TextBlock(uint8_t* p, uint32_t block) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "compressible block %u. ", block);
  for (size_t i = 0; i < OXL_BLOCK_SIZE; ++i) p[i] = static_cast<uint8_t>(line[i % size_t(n)]);
}

// One stream of `blocks` text blocks on `group`; the session, or -1.
int32_t WriteText(const char* group, uint32_t blocks) {
  OXLHandle h = 0;
  if (OXLCreateHandle(&h, Params("text writer")) != OXL_OK) return -1;
  int32_t session = -1;
  uint16_t first = 0;
  int32_t rc = Open(h, group, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  if (rc == OXL_OK) rc = OXLGotoNewSession(h, &session);
  if (rc == OXL_OK) rc = OXLStartSession(h, static_cast<uint32_t>(session), 1, &first);
  for (uint32_t b = 0; b < blocks && rc == OXL_OK; ++b) {
    void* buf = nullptr;
    rc = OXLGetFreeBuffers(h, &buf, 1, nullptr);
    if (rc != OXL_OK) break;
    TextBlock(static_cast<uint8_t*>(buf), b);
    rc = OXLRAIDWriteBlockDaemon(h, buf, first);
  }
  if (rc == OXL_OK) rc = OXLEndSession(h, nullptr);
  OXLCloseHandle(h);
  return rc == OXL_OK ? session : -1;
}

// Reads stream 0 of `session` and compares every block with its text: the blocks that read
// back byte for byte, up to the end of the stream; -1 on a failed read or a differing block.
int32_t ReadText(const char* group, int32_t session) {
  OXLHandle h = 0;
  if (OXLCreateHandle(&h, Params("text reader")) != OXL_OK) return -1;
  int32_t good = -1;
  uint16_t stream = 0, total = 0;
  if (Open(h, group, OXL_ACCESS_READ, OXL_CONNECT_READ) == OXL_OK &&
      OXLGotoSession(h, static_cast<uint32_t>(session)) == OXL_OK &&
      OXLStartReadSession(h, static_cast<uint32_t>(session), 1, 1, &stream, &total) == OXL_OK) {
    static uint8_t want[OXL_BLOCK_SIZE];
    for (uint32_t b = 0;; ++b) {
      void* buf = nullptr;
      uint32_t len = 0;
      const int32_t rc = OXLRAIDReadBlockDaemon(h, &buf, &len, 0);
      if (rc == OXL_E_END_OF_STREAM) {
        good = static_cast<int32_t>(b);
        break;
      }
      if (rc != OXL_OK) break;
      TextBlock(want, b);
      const bool same = len == OXL_BLOCK_SIZE && std::memcmp(buf, want, OXL_BLOCK_SIZE) == 0;
      OXLReleaseBuffers(h, buf, 1);
      if (!same) break;
    }
  }
  OXLCloseHandle(h);
  return good;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(RaidOperationsTest, OperatorCommandsActOnTheRunningDaemon) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());

  // A failed drive stops its striped RAID device at once; repaired, it works again.
  ProgramRun r = home.Run({"fail-drive", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "drive 2 failed\n");
  EXPECT_NE(home.Status().find(" blocks read, FAILED since "), std::string::npos) << home.Status();
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("probe")), OXL_OK);
  EXPECT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_E_DRIVE_FAILED);
  OXLCloseHandle(h);
  r = home.Run({"repair-drive", "2"});
  EXPECT_EQ(r.out, "drive 2 repaired\n");
  const int32_t first = Backup("RGROUP0", 1, 3);
  ASSERT_EQ(first, 1);

  // The magazines: four cartridges a drive, the first in the drive, what it recorded.
  r = home.Run({"magazines"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Count(r.out, "\n"), 16u) << r.out;
  EXPECT_NE(r.out.find("drive 1 slot 0 [in drive]: \"BLANK\" sequence 0, sessions to 1, "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("drive 3 slot 0 [in drive]: \"BLANK\" sequence 0, sessions to 0, 0 bytes"),
            std::string::npos)
      << r.out;

  // A blank cartridge for drive 1; the written one stays in its slot and file.
  r = home.Run({"load-blank", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string added = home.path() + "/cartridges/drive1-4.cart";
  EXPECT_EQ(r.out, "drive 1 holds a blank cartridge: " + added + "\n");
  EXPECT_TRUE(std::filesystem::exists(added));
  r = home.Run({"magazines"});
  EXPECT_NE(r.out.find("drive 1 slot 0: \"BLANK\" sequence 0, sessions to 1, "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("drive 1 slot 4 [in drive]: \"BLANK\" sequence 0, sessions to 0, 0 bytes"),
            std::string::npos)
      << r.out;
  // Not while its RAID device is connected.
  ASSERT_EQ(OXLCreateHandle(&h, Params("holder")), OXL_OK);
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_READ, OXL_CONNECT_READ), OXL_OK);
  r = home.Run({"load-blank", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("load-blank: error 153: "), std::string::npos) << r.out;
  OXLCloseHandle(h);
  // Both members blank now: the next sessions start a tape set of their own.
  r = home.Run({"load-blank", "2"});
  EXPECT_EQ(r.status, 0) << r.out;

  // A corrupt-block fault armed at run time changes what the next session records; cleared,
  // the session after it reads back whole.
  r = home.Run({"corrupt", "0:0:0:2"});
  EXPECT_EQ(r.out, "corrupt-block faults armed: 1\n");
  const int32_t damaged = Backup("RGROUP0", 1, 4);
  r = home.Run({"clear-corrupt"});
  EXPECT_EQ(r.out, "corrupt-block faults cleared\n");
  const int32_t whole = Backup("RGROUP0", 1, 4);
  ASSERT_GT(damaged, 0);
  ASSERT_GT(whole, damaged);
  std::vector<uint32_t> blocks;
  EXPECT_EQ(daemon_testing::CheckSession("RGROUP0", damaged, 1, &blocks), OXL_E_MEDIA_ERROR);
  EXPECT_EQ(daemon_testing::CheckSession("RGROUP0", whole, 1, &blocks), OXL_OK);
  EXPECT_EQ(blocks, (std::vector<uint32_t>{4}));

  // Errors name their number.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kErrors[] = {
      {{"fail-drive", "9"}, "fail-drive: error 166: "},
      {{"repair-drive", "0"}, "repair-drive: error 166: "},  // the changer is no tape drive
      {{"corrupt", "0:0"}, "corrupt: error 151: "},
      {{"fail-drive", "x"}, "fail-drive: error 151: "},
  };
  for (const auto& e : kErrors) {
    r = home.Run(e.args);
    EXPECT_EQ(r.status, 1) << e.args[0];
    EXPECT_NE(r.out.find(e.error), std::string::npos) << r.out;
  }
  r = home.Run({"fail-drive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("fail-drive takes 1 argument(s)"), std::string::npos) << r.out;
}

// The socket is opened up to everyone here, so that only the daemon's peer check stands
// between another user and the commands.
TEST(RaidOperationsTest, AnotherUsersCommandIsRefused) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home.path() + "/tapeengine.sock").c_str(), 0666), 0);
  const other_user::ReachableBuild build({"tapeengine"});
  if (!build.error().empty()) GTEST_SKIP() << build.error();
  const other_user::Credentials nobody;
  ProgramRun run =
      other_user::RunAs(nobody, build, "tapeengine", {"--home", home.path(), "fail-drive", "1"});
  if (std::string why = other_user::WhyNotRun(run, nobody); !why.empty()) GTEST_SKIP() << why;
  const std::string& text = run.out;
  EXPECT_EQ(run.status, 1) << text;
  EXPECT_NE(text.find("fail-drive: error 173: refused"), std::string::npos) << text;
  // Nothing changed.
  EXPECT_EQ(home.Status().find("FAILED"), std::string::npos) << home.Status();
}

TEST(RaidOperationsTest, CompressionIsKeptAcrossRestartsAndBlocksReadBackWhole) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle h = Admin();
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(OXLRAIDSetCompression(h, 0, -1, results), OXL_OK);
  EXPECT_EQ(results[0].LDN, 1);
  EXPECT_EQ(results[1].LDN, 2);
  OXLCloseHandle(h);
  ASSERT_NO_FATAL_FAILURE(home.Stop());
  ASSERT_NO_FATAL_FAILURE(home.Start());

  h = Admin();
  OXLRAIDInfo info{};
  ASSERT_EQ(OXLRAIDGetInfo(h, 0, &info), OXL_OK);
  EXPECT_EQ(info.capFlag, 1u);
  OXLCloseHandle(h);
  const int32_t session = WriteText("RGROUP0", 40);
  ASSERT_EQ(session, 1);
  EXPECT_EQ(ReadText("RGROUP0", session), 40);
  // The text blocks compress: the two members recorded far less than the 40 blocks.
  uint64_t recorded = 0;
  for (int d : {1, 2}) {
    recorded += std::filesystem::file_size(home.path() + "/cartridges/drive" + std::to_string(d) +
                                           "-0.cart");
  }
  EXPECT_LT(recorded, 40u * OXL_BLOCK_SIZE / 4) << recorded;

  // Off again, and kept so.
  h = Admin();
  ASSERT_EQ(OXLRAIDSetCompression(h, 0, 0, results), OXL_OK);
  OXLCloseHandle(h);
  ASSERT_NO_FATAL_FAILURE(home.Stop());
  ASSERT_NO_FATAL_FAILURE(home.Start());
  h = Admin();
  ASSERT_EQ(OXLRAIDGetInfo(h, 0, &info), OXL_OK);
  EXPECT_EQ(info.capFlag, 0u);
  OXLCloseHandle(h);
  // Blocks written compressed still read back; new ones are recorded whole.
  EXPECT_EQ(ReadText("RGROUP0", session), 40);
  const int32_t plain = WriteText("RGROUP0", 4);
  EXPECT_EQ(ReadText("RGROUP0", plain), 4);
  uint64_t after = 0;
  for (int d : {1, 2}) {
    after += std::filesystem::file_size(home.path() + "/cartridges/drive" + std::to_string(d) +
                                        "-0.cart");
  }
  EXPECT_GT(after - recorded, 4u * OXL_BLOCK_SIZE) << after - recorded;
}

TEST(RaidOperationsTest, FormatEraseEjectAndGroupTypes) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle h = Admin();
  OXLFormatParams params{};
  std::memcpy(params.tapeName, "  MY TAPE  01 ", 15);
  params.formatMode = 1;
  params.expirationDate = 1800000000;
  uint8_t work[OXL_FORMAT_WORK_SIZE] = {};
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(OXLFormatTape(h, 0, &params, work, results), OXL_OK);
  EXPECT_EQ(results[0].present, 1);
  EXPECT_EQ(results[1].LDN, 2);
  OXLRAIDTapeInfo tape{};
  ASSERT_EQ(OXLRAIDGetTapeInfo(h, 0, &tape), OXL_OK);
  EXPECT_STREQ(tape.tapeName, "  MY TAPE  01 ");
  EXPECT_EQ(tape.expirationDate, 1800000000);

  ASSERT_EQ(Backup("RGROUP0", 1, 3), 1);
  ASSERT_EQ(Backup("RGROUP0", 1, 3), 2);
  // Refused while connected; then every member blank, the label kept, sessions from 1.
  OXLHandle reader = 0;
  ASSERT_EQ(OXLCreateHandle(&reader, Params("reader")), OXL_OK);
  ASSERT_EQ(Open(reader, "RGROUP0", OXL_ACCESS_READ, OXL_CONNECT_READ), OXL_OK);
  EXPECT_EQ(OXLRAIDErase(h, 0, 0, results), OXL_E_GROUP_BUSY);
  OXLCloseHandle(reader);
  std::memset(results, 0, sizeof results);
  ASSERT_EQ(OXLRAIDErase(h, 0, 0, results), OXL_OK);
  EXPECT_EQ(results[0].Ret, OXL_OK);
  EXPECT_EQ(results[1].present, 1);
  ASSERT_EQ(OXLRAIDGetTapeInfo(h, 0, &tape), OXL_OK);
  EXPECT_STREQ(tape.tapeName, "  MY TAPE  01 ");
  EXPECT_EQ(Backup("RGROUP0", 1, 3), 1);

  // Eject: the tape set goes back to the magazines; each enumeration loads the next slot
  // until the magazines are empty.
  for (int slot = 1; slot <= 4; ++slot) {
    std::memset(results, 0, sizeof results);
    ASSERT_EQ(OXLRAIDEject(h, 0, results), OXL_OK) << slot;
    EXPECT_EQ(results[0].present, 1);
    OXLRAIDInfo info{};
    ASSERT_EQ(OXLRAIDGetInfo(h, 0, &info), OXL_OK);
    EXPECT_EQ(info.tapeFlag, 0u) << slot;
    OXLHandle w = 0;
    ASSERT_EQ(OXLCreateHandle(&w, Params("next")), OXL_OK);
    EXPECT_EQ(Open(w, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE),
              slot < 4 ? OXL_OK : OXL_E_NO_TAPE)
        << slot;
    OXLCloseHandle(w);
    if (slot < 4) {
      EXPECT_NE(
          home.Run({"magazines"}).out.find("drive 1 slot " + std::to_string(slot) + " [in drive]"),
          std::string::npos);
    }
  }

  // Rebuild needs a copy to rebuild from.
  uint16_t build = 0, rebuild = 0;
  EXPECT_EQ(OXLRAIDRebuild(h, 0, &build, &rebuild), OXL_E_NO_REDUNDANCY);
  EXPECT_EQ(OXLRAIDRebuildMedia(h, 0, 1, 2, results), OXL_E_NO_REDUNDANCY);

  // Group types: RGROUP0 a RAID group, TAPE3 the plain group of a drive in no RAID device.
  const struct {
    const char* group;
    int32_t result;
    uint16_t type;
  } kGroups[] = {{"RGROUP0", OXL_OK, 1},
                 {"TAPE3", OXL_OK, 0},
                 {"TAPE1", OXL_E_NO_SUCH_GROUP, 0},  // drive 1 belongs to RAID device 0
                 {"RGROUP7", OXL_E_NO_SUCH_GROUP, 0},
                 {"NOPE", OXL_E_NO_SUCH_GROUP, 0}};
  for (const auto& g : kGroups) {
    uint16_t type = 0xFFFF;
    EXPECT_EQ(OXLGetGroupType(h, g.group, &type), g.result) << g.group;
    if (g.result == OXL_OK) {
      EXPECT_EQ(type, g.type) << g.group;
    }
  }
  OXLCloseHandle(h);
  // The plain group is selected like a RAID group (its tape set is drive 3's cartridges).
  OXLHandle plain = 0;
  ASSERT_EQ(OXLCreateHandle(&plain, Params("plain")), OXL_OK);
  EXPECT_EQ(OXLSelectGroup(plain, "TAPE3", OXL_ACCESS_READ), OXL_OK);
  EXPECT_EQ(OXLSelectGroup(plain, "TAPE3", OXL_ACCESS_READ), OXL_E_SEQUENCE);
  EXPECT_EQ(OXLReleaseGroup(plain), OXL_OK);
  OXLCloseHandle(plain);
}

}  // namespace
