// The daemon as a service others use: started for a client group (Debian's tape group), a
// member of the group (by a supplementary group) backs up and restores through the home's
// socket with morvane, and sees the status; a user outside it is refused with 173, also where
// the files let it reach the socket; a member's operator command is refused. Needs root (to
// take other users' credentials); the other users run copies of the programs from under /tmp.
#include <grp.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/daemon_testing.h"
#include "tests/other_user.h"

namespace {

using namespace daemon_testing;

constexpr uid_t kMember = 64101, kOutsider = 64102;  // users no account names

TEST(GroupAccessTest, AMemberOfTheClientGroupBacksUpAndAnOutsiderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  group* tape = ::getgrnam("tape");
  if (tape == nullptr) GTEST_SKIP() << "this system has no group tape";
  const gid_t tapeGid = tape->gr_gid;
  DaemonHome home({"--client-group", "tape"});
  ASSERT_NO_FATAL_FAILURE(home.Start());
  // The daemon opened its home and socket to the group, and to nobody else.
  struct stat st {};
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, tapeGid);
  EXPECT_EQ(st.st_mode & 0777, 0710u);
  ASSERT_EQ(::stat((home.path() + "/tapeengine.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, tapeGid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const other_user::ReachableBuild build({"morvane", "tapeengine"});
  if (!build.error().empty()) GTEST_SKIP() << build.error();
  // Each user works in a directory of its own (morvane writes its log there).
  char pattern[] = "/tmp/trt-users-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string work = pattern;
  ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
  for (uid_t u : {kMember, kOutsider}) {
    const std::string dir = work + "/" + std::to_string(u);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), u, u), 0);
  }
  const std::vector<std::string> env = {"TAPEENGINE_HOME=" + home.path()};
  const other_user::Credentials member{kMember, kMember, {100, tapeGid}};
  const other_user::Credentials outsider{kOutsider, kOutsider, {100}};
  auto morvane = [&](const other_user::Credentials& who, std::vector<std::string> args) {
    return other_user::RunAs(who, build, "morvane", args, env, work + "/" + std::to_string(who.uid),
                             std::chrono::seconds(120));
  };

  ProgramRun backup = morvane(member, {"-b1", "-r1", "-n2", "-c200", "-g0"});
  if (std::string why = other_user::WhyNotRun(backup, member); !why.empty()) {
    std::filesystem::remove_all(work);
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(backup.status, 0) << backup.out;
  EXPECT_NE(backup.out.find("BACKUP Report :-"), std::string::npos) << backup.out;
  EXPECT_NE(backup.out.find("RESTORE Report :-"), std::string::npos) << backup.out;
  EXPECT_EQ(backup.out.find("Data Doesn't match"), std::string::npos) << backup.out;
  ProgramRun status = other_user::RunAs(member, build, "tapeengine", {"status"}, env);
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("home: " + home.path() + "\n"), std::string::npos) << status.out;
  // The faults and repairs stay the operator's.
  ProgramRun fail = other_user::RunAs(member, build, "tapeengine", {"fail-drive", "1"}, env);
  EXPECT_EQ(fail.status, 1) << fail.out;
  EXPECT_NE(fail.out.find("tapeengine: fail-drive: error 173: refused"), std::string::npos)
      << fail.out;

  // Outside the group the socket cannot be reached; where the files let it be reached (the
  // home searchable and the socket writable by all), the daemon refuses the peer itself.
  const std::string refused =
      "morvane: the tape service refused a handle with error 173 (access denied";
  ProgramRun out = morvane(outsider, {"-b1", "-n1", "-c10", "-g0"});
  EXPECT_NE(out.out.find(refused), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("BACKUP Report"), std::string::npos) << out.out;
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home.path() + "/tapeengine.sock").c_str(), 0666), 0);
  out = morvane(outsider, {"-b1", "-n1", "-c10", "-g0"});
  EXPECT_NE(out.out.find(refused), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("BACKUP Report"), std::string::npos) << out.out;
  std::ifstream in(home.path() + "/tapeengine.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("refused a client of uid " + std::to_string(kOutsider)), std::string::npos)
      << log;
  EXPECT_NE(log.find("refused an operator command of uid " + std::to_string(kMember)),
            std::string::npos)
      << log;
  std::filesystem::remove_all(work);
}

}  // namespace
