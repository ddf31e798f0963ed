// Kills a writer of the key store at random moments: the store must always load, and every
// RAID device the writer said it created (and did not start to remove) must be there.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "raidsetup/ostrane.h"
#include "raidstore/raid_config.h"
#include "raidstore/test_home.h"

namespace raidstore {
namespace {

constexpr int kKills = 200;
constexpr int kChildOperations = 100000;  // a child that is never killed still ends
constexpr int kReportTimeoutMs = 30000;   // a writer that makes no progress fails the test

void Say(int fd, char what, uint16_t raid) {
  char line[16];
  int n = std::snprintf(line, sizeof line, "%c %u\n", what, raid);
  // One short write is atomic on a pipe; a parent that is gone ends the child by SIGPIPE.
  if (::write(fd, line, static_cast<size_t>(n)) != n) ::_exit(3);
}

// The writer: creates and removes RAID devices and moves drives, through the C interface.
// "C n" follows a successful create, "r n" comes before a remove is tried.
[[noreturn]] void Writer(int fd, unsigned seed, const std::string& home) {
  std::mt19937 random(seed);
  auto config = LoadLibraryConfig(home);
  if (!config.ok()) ::_exit(2);
  std::vector<uint16_t> raids;
  for (const RaidConfig& raid : config->raids) raids.push_back(raid.raid_no);
  for (int i = 0; i < kChildOperations; ++i) {
    unsigned choice = random() % 8;
    if (raids.size() < 2 || (raids.size() < 12 && choice < 3)) {
      uint16_t n = 0;
      if (OstraneCreateRaid(random() % 2, random() % 4, &n) != OSTRANE_OK) ::_exit(4);
      raids.push_back(n);
      Say(fd, 'C', n);
    } else if (choice < 6) {
      size_t k = random() % raids.size();
      uint16_t n = raids[k];
      Say(fd, 'r', n);
      if (OstraneRemoveRaid(n) != OSTRANE_OK) ::_exit(5);
      raids.erase(raids.begin() + static_cast<long>(k));
    } else {
      uint16_t n = raids[random() % raids.size()];
      uint16_t device = static_cast<uint16_t>(random() % 5);
      uint16_t rc =
          choice == 6 ? OstraneAssignDevice(n, device, 0) : OstraneRemoveDevice(n, device);
      if (rc != OSTRANE_OK && rc != OSTRANE_E_ALREADY_MEMBER && rc != OSTRANE_E_NOT_MEMBER) {
        ::_exit(6);
      }
    }
  }
  ::_exit(0);
}

// Reads whole report lines from the writer and applies them to `expected`. Returns false at
// the end of the pipe.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  // Waits for one more line, at most kReportTimeoutMs. False at end of pipe or time-out.
  bool Next(std::set<uint16_t>* expected) {
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        char what = pending_[0];
        uint16_t raid = static_cast<uint16_t>(std::stoul(pending_.substr(2, end - 2)));
        pending_.erase(0, end + 1);
        if (what == 'C') {
          expected->insert(raid);
          ++created_;
        } else {
          expected->erase(raid);
        }
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kReportTimeoutMs) <= 0) {
        timed_out_ = true;
        return false;
      }
      char buffer[256];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  bool timed_out() const { return timed_out_; }
  int created() const { return created_; }

 private:
  int fd_;
  std::string pending_;
  bool timed_out_ = false;
  int created_ = 0;
};

TEST(RaidStoreKillTest, KilledWriterNeverLeavesABrokenStoreOrLosesACreatedRaid) {
  TestHome home;
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::set<uint16_t> expected = {0};  // the default library's RAID device 0
  int created = 0;
  int torn_writes = 0;  // kills that left a temporary file behind, i.e. hit a write
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    unsigned seed = static_cast<unsigned>(random());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(fds[1], seed, home.path());
    }
    ::close(fds[1]);
    Reports reports(fds[0]);

    // The moment: after a random number of reports, plus a random stretch of busy work so
    // that the kill lands anywhere in the next operation.
    int wait_for = static_cast<int>(random() % 4);
    bool alive = true;
    for (int i = 0; i < wait_for && alive; ++i) alive = reports.Next(&expected);
    volatile unsigned spin = 0;
    for (unsigned i = random() % 200000; i > 0; --i) spin = spin + 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (reports.Next(&expected)) {
    }
    ::close(fds[0]);
    ASSERT_FALSE(reports.timed_out()) << "kill " << kill << ": the writer made no progress";
    ASSERT_TRUE(WIFSIGNALED(status))
        << "kill " << kill << ": the writer ended by itself with " << WEXITSTATUS(status);
    created += reports.created();
    if (::access((home.path() + "/keystore.ini.tmp").c_str(), F_OK) == 0) ++torn_writes;

    auto config = LoadLibraryConfig(home.path());
    ASSERT_TRUE(config.ok()) << "kill " << kill << ": " << config.error().message;
    std::set<uint16_t> present;
    for (const RaidConfig& raid : config->raids) present.insert(raid.raid_no);
    for (uint16_t raid : expected) {
      ASSERT_TRUE(present.count(raid))
          << "kill " << kill << ": RAID device " << raid << " was reported created and is gone";
    }
  }
  EXPECT_GT(created, 0);
  std::printf("%d kills, %d RAID devices created, %d kills left a temporary file\n", kKills,
              created, torn_writes);
}

}  // namespace
}  // namespace raidstore
