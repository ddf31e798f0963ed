// GNU tar and GNU mt through tapeengine-rmt against a real daemon on a home of its own, as a
// user backs up with them: archives written one after the other and positioned to with mt,
// a RAID 5 member failed before the read or in the middle of the write, a RAID 0 drive failed
// (an I/O error, nothing extracted wrong), and a multi-volume archive over two tape sets.
// The clients reach the server through a one-line remote shell wrapper (--rsh-command).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"
#include "tests/run_program.h"

namespace {

using daemon_testing::DaemonHome;

bool Installed(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The build directory as an absolute path: the scripts run in the test's work directory.
std::string AbsoluteBuildDir() { return std::filesystem::absolute(BuildDir()).string(); }

void WriteRandomFile(const std::string& path, size_t bytes, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> data(bytes / 8 + 1);
  for (auto& w : data) w = random();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(bytes));
}

class RmtTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("tar") || !Installed("mt-gnu")) {
      GTEST_SKIP() << "GNU tar and mt-gnu (Debian's tar and cpio) are needed: scripts/setup.sh";
    }
    // The remote archive client of some versions of GNU tar and cpio (Debian 12's among them)
    // sets the caller's groups with initgroups() before it starts the remote shell, which only
    // root may do: for any other user they fail before they reach a server.
    if (const ProgramRun probe =
            RunProgram("/usr/bin/tar", {"--rsh-command=/bin/true", "-tf", "localhost:probe"}, {},
                       "/tmp", "", std::chrono::seconds(30));
        probe.out.find("initgroups") != std::string::npos) {
      GTEST_SKIP() << "this GNU tar cannot open a remote archive as uid " << ::getuid()
                   << " (\"initgroups: Operation not permitted\"): run as root";
    }
    char pattern[] = "/tmp/rmt-tar-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    std::ofstream(work_ + "/rsh") << "#!/bin/sh\nexec '" << AbsoluteBuildDir()
                                  << "/bin/tapeengine-rmt'\n";
    std::filesystem::permissions(work_ + "/rsh", std::filesystem::perms::owner_all);
    // The first archive: a file of 30 MB of random bytes and a few small ones; the second:
    // other files.
    std::filesystem::create_directories(work_ + "/src/one/deep/er");
    std::filesystem::create_directories(work_ + "/src/two");
    WriteRandomFile(work_ + "/src/one/random", 30'000'000, 1);
    WriteRandomFile(work_ + "/src/one/deep/er/odd", 12'345, 2);
    std::ofstream(work_ + "/src/one/text") << "the first archive\n";
    WriteRandomFile(work_ + "/src/two/random", 3'000'000, 3);
    std::ofstream(work_ + "/src/two/text") << "the second archive\n";
  }
  void TearDown() override {
    home_.reset();
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }
  void StartHome(std::vector<std::string> settings, int raidLevel = -1,
                 const std::string& members = "") {
    home_ = std::make_unique<DaemonHome>(std::move(settings));
    if (raidLevel >= 0) {
      ASSERT_TRUE(
          daemon_testing::SetRaid0(home_->path(), static_cast<uint32_t>(raidLevel), members).ok());
    }
    ASSERT_NO_FATAL_FAILURE(home_->Start());
  }
  // Runs a shell script in the work directory with tar and mt set up for the device: $TAR and
  // $MT are the commands, $DEV the device, $ENGINE the engine's command.
  ProgramRun Sh(const std::string& script) {
    const std::string head = "set -e\nrsh=--rsh-command=" + work_ + "/rsh\n" +
                             "TAR=\"tar $rsh\"\nMT=\"mt-gnu $rsh -f localhost:" + device_ +
                             "\"\nDEV=localhost:/dev/" + device_ +
                             "\nENGINE=" + AbsoluteBuildDir() + "/bin/tapeengine\n";
    return RunProgram("/bin/sh", {"-c", head + script}, {}, work_, "", std::chrono::seconds(240));
  }
  void WriteTwoArchives() {
    ProgramRun r =
        Sh("cd src\n"
           "$TAR -cf $DEV one\n"
           "$TAR -cf $DEV two\n");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // mt rewind, tar -t lists the first; mt fsf 1, tar -x extracts the second; mt rewind,
  // tar -x extracts the first; both trees are their sources.
  void ReadBothBack() {
    ProgramRun r =
        Sh("$MT rewind\n"
           "$TAR -tf $DEV > list\n"
           "$MT fsf 1\n"
           "mkdir -p out2 out1\n"
           "(cd out2 && $TAR -xf $DEV)\n"
           "$MT rewind\n"
           "(cd out1 && $TAR -xf $DEV)\n"
           "diff -r src/one out1/one\n"
           "diff -r src/two out2/two\n"
           "test ! -e out1/two && test ! -e out2/one\n"
           "cat list\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("one/random"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("one/deep/er/odd"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("two/"), std::string::npos) << r.out;
  }

  std::string work_;
  std::string device_ = "RGROUP0";
  std::unique_ptr<DaemonHome> home_;
};

TEST_F(RmtTarTest, TwoArchivesOneAfterTheOtherPositionedWithMt) {
  StartHome({});
  WriteTwoArchives();
  ReadBothBack();
}

// Drive 3 of the default library is in no RAID device: its group TAPE3 is a tape of its own.
TEST_F(RmtTarTest, TwoArchivesOnTheTapeOfADriveInNoRaidDevice) {
  device_ = "TAPE3";
  StartHome({});
  WriteTwoArchives();
  ReadBothBack();
  const ProgramRun check = home_->Run({"check", home_->path() + "/cartridges/drive3-0.cart"});
  EXPECT_NE(check.out.find("session 2 volume 1: ended"), std::string::npos) << check.out;
}

TEST_F(RmtTarTest, Raid5WithAMemberFailedBeforeTheRead) {
  StartHome({}, 5, "1,2,3");
  WriteTwoArchives();
  ASSERT_EQ(home_->Run({"fail-drive", "2"}).status, 0);
  ReadBothBack();
}

TEST_F(RmtTarTest, Raid5WithAMemberFailedInTheMiddleOfTheWrite) {
  StartHome({}, 5, "1,2,3");
  // Paced drives, so that the write is still under way when drive 3 fails: the script fails
  // it once drive 3's cartridge holds 4 MB of the 30 MB archive.
  for (const char* d : {"1", "2", "3"}) ASSERT_EQ(home_->Run({"slow-drive", d, "2"}).status, 0);
  ProgramRun r = Sh("cart=" + home_->path() +
                    "/cartridges/drive3-0.cart\n"
                    "(cd src && $TAR -cf $DEV one) & writer=$!\n"
                    "while [ \"$(stat -c %s $cart 2>/dev/null || echo 0)\" -lt 4000000 ]; do\n"
                    "  kill -0 $writer; sleep 0.01\n"
                    "done\n"
                    "$ENGINE fail-drive 3\n"
                    "wait $writer\n"
                    "(cd src && $TAR -cf $DEV two)\n");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.out.find("drive 3 failed"), std::string::npos) << r.out;
  for (const char* d : {"1", "2", "3"}) ASSERT_EQ(home_->Run({"slow-drive", d, "0"}).status, 0);
  ReadBothBack();
}

TEST_F(RmtTarTest, Raid0WithADriveFailedIsAnIoErrorAndNothingWrong) {
  StartHome({});
  WriteTwoArchives();
  ASSERT_EQ(home_->Run({"fail-drive", "1"}).status, 0);
  ProgramRun r =
      Sh("$MT rewind || true\n"
         "mkdir out\n"
         "cd out && $TAR -xf $DEV\n");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
  // Whatever was extracted is the source's.
  for (const auto& e : std::filesystem::recursive_directory_iterator(work_ + "/out")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), work_ + "/out").string();
    ProgramRun same =
        RunProgram("/usr/bin/cmp", {e.path().string(), work_ + "/src/" + rel}, {}, work_);
    EXPECT_EQ(same.status, 0) << rel << ": " << same.out;
  }
}

TEST_F(RmtTarTest, AMultiVolumeArchiveAcrossTapeSetsWithTheNewVolumeStep) {
  // Cartridges of 6 MiB, one a magazine: the tape set of RAID device 0 (two drives) holds
  // 12 MiB of the 33 MB, and each next tape set is there only once the new-volume step made it.
  StartHome({"--capacity-mib=6", "--cartridges=1"});
  ProgramRun r =
      Sh("step=\"$ENGINE new-volume RGROUP0\"\n"
         "$step\n"
         "cd src\n"
         "$TAR -M --new-volume-script=\"$step\" -cf $DEV one two\n"
         "cd ..\n"
         "$MT rewind\n"
         "mkdir out && cd out\n"
         "$TAR -M --new-volume-script=\"$step\" -xf $DEV\n"
         "cd ..\n"
         "diff -r src out\n"
         "$ENGINE magazines\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // Three tape sets hold the archive.
  for (const char* slot : {"slot 0: \"RMT", "slot 1: \"RMT", "slot 2 [in drive]: \"RMT"}) {
    EXPECT_NE(r.out.find(std::string("drive 1 ") + slot), std::string::npos) << slot << r.out;
  }
}

// No next tape set in the magazines, and nobody makes one while the server waits: the file
// that met the end cannot go on, and tar is told (its close fails), never a success.
TEST_F(RmtTarTest, WithoutANextTapeSetTheArchiveFailsAndSaysSo) {
  StartHome({"--capacity-mib=8", "--cartridges=1"});
  ProgramRun r =
      Sh("export TAPEENGINE_RMT_TAPE_WAIT=1\n"
         "cd src\n"
         "$TAR -M --new-volume-script=false -cf $DEV one two\n");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("magazines hold no next tape set"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cannot close: Input/output error"), std::string::npos) << r.out;
}

}  // namespace
