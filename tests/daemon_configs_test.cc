// Configurations that the setup tools write, each run on a daemon of its own: the daemon
// starts on every one, drives the RAID devices it can, and answers for the one it cannot
// (selection, status, log) with why.
#include <fstream>
#include <iterator>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"
#include "tests/daemon_testing.h"

namespace {

using namespace daemon_testing;

std::string Morvane() { return BuildDir() + "/bin/morvane"; }

// A backup of 2 streams on `group` and its restore, in handles of their own; 0 or the first
// failing number.
int32_t BackupAndRestore(const char* group) {
  OXLHandle h = 0;
  if (int32_t rc = OXLCreateHandle(&h, Params("backup")); rc != OXL_OK) return rc;
  int32_t session = 0;
  int32_t rc = Open(h, group, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  if (rc == OXL_OK) rc = WriteSession(h, 2, 5, &session);
  OXLCloseHandle(h);
  if (rc != OXL_OK) return rc;
  std::vector<uint32_t> blocks;
  rc = CheckSession(group, session, 2, &blocks);
  if (rc == OXL_OK && blocks != std::vector<uint32_t>(2, 5)) return -1;
  return rc;
}

TEST(DaemonConfigsTest, EveryConfigurationTheSetupToolsWriteStartsTheDaemon) {
  struct Case {
    const char* name;
    // morvane setup commands run in order on a home with the default library (changer 0,
    // drives 1 to 4, RAID device 0 striped over drives 1 and 2); RAID device 1 is the case's.
    std::vector<std::vector<std::string>> commands;
    int storedLevel;  // >= 0: RAID device 1's level as a store holds it, written afterwards
    const char* why;  // part of the reason RAID device 1 is unusable; null: it is usable
  };
  const Case kCases[] = {
      {"memberless device", {{"-rc", "-rl1"}}, -1, "0 tape drives"},
      {"changer member", {{"-rc", "-rl1"}, {"-ra0", "-rss1"}, {"-ra3", "-rss1"}}, -1, nullptr},
      {"number naming no drive",
       {{"-rc", "-rl1"}, {"-ra3", "-rss1"}, {"-ra99", "-rss1"}},
       -1,
       "device 99"},
      {"level not driven", {{"-rc", "-rl1"}, {"-ra3", "-rss1"}, {"-ra4", "-rss1"}}, 7, "level 7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    for (const auto& args : c.commands) {
      ProgramRun run = RunProgram(Morvane(), args, {}, home.path());
      ASSERT_EQ(run.status, 255) << run.out;
      ASSERT_NE(run.out.find("successfully"), std::string::npos) << run.out;
    }
    if (c.storedLevel >= 0) {
      // The setup library refuses such a level now; a store written before may hold it.
      platform::Status s = platform::KeyStoreFile(home.path()).Update([&](platform::KeyStore& k) {
        return k.SetValue(raidstore::RaidKeyPath(1), "Level", uint32_t(c.storedLevel));
      });
      ASSERT_TRUE(s.ok()) << s.message();
    }
    ASSERT_NO_FATAL_FAILURE(home.Start());

    EXPECT_EQ(BackupAndRestore("RGROUP0"), OXL_OK);
    const ProgramRun status = home.Run({"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    if (c.why == nullptr) {
      EXPECT_EQ(BackupAndRestore("RGROUP1"), OXL_OK);
      EXPECT_NE(status.out.find("  RAID 1: level 1, drives 3; healthy\n"), std::string::npos)
          << status.out;
      EXPECT_EQ(status.out.find("unusable"), std::string::npos) << status.out;
      continue;
    }
    OXLHandle h = 0;
    ASSERT_EQ(OXLCreateHandle(&h, Params("unusable")), OXL_OK);
    EXPECT_EQ(OXLSelectGroup(h, "RGROUP1", OXL_ACCESS_BACKUP), OXL_E_RAID_UNUSABLE);
    EXPECT_EQ(OXLSelectGroup(h, "RGROUP1", OXL_ACCESS_READ), OXL_E_RAID_UNUSABLE);
    OXLCloseHandle(h);
    const std::string listed = "  RAID 1: unusable: RAID device 1 ";
    const size_t at = status.out.find(listed);
    ASSERT_NE(at, std::string::npos) << status.out;
    const std::string line = status.out.substr(at, status.out.find('\n', at) - at);
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    home.Stop();
    std::ifstream in(home.path() + "/tapeengine.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t logged = log.find("RAID device 1 is unusable: RAID device 1 ");
    ASSERT_NE(logged, std::string::npos) << log;
    EXPECT_NE(log.substr(logged, log.find('\n', logged) - logged).find(c.why), std::string::npos)
        << log;
  }
}

}  // namespace
