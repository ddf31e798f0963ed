// The RAID monitor as a person runs it: the real morvane under a terminal, watching counters
// objects that the test makes (or a real daemon publishes) in a shared memory namespace of
// the test's own, so that other daemons on the machine are not seen.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/raid_monitor.h"
#include "tests/pty/pty_dialog_testing.h"
#include "tests/pty/pty_harness.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using console_testing::AsTerminalShowsIt;
using console_testing::ModeDifference;

// Drives the monitor from two sides: through shared memory objects whose fields stand for a
// daemon's state, and through keys typed at the pseudo-terminal it runs on. A test typically sets
// an object's fields, starts the program with one display option, waits for text in the order it
// is printed, then ends the program with Esc, Ctrl-C or a stored state of 0. The waits move one
// shared position through the output, so their order matters, while Screen() covers the whole
// output so far. Object names and the program's environment both take their prefix from
// Namespace(); if the two differed, the monitor would find no object.
const char kRule[] = "----------------------------------------------------\n";

// The process id keeps test processes that run at the same time out of each other's objects.
std::string Namespace() { return "trt-mon-" + std::to_string(::getpid()) + "."; }

// A counters object as a daemon publishes it: 8204 bytes, fields written as the test says.
class CountersObject {
 public:
  // An object of this name left by an earlier process with the same id is unlinked first, because
  // O_EXCL would make the open fail on it. Growing the new object fills it with zeros, so a field
  // the test never sets reads as 0, and the state starts as inactive.
  explicit CountersObject(int n) : path_("/" + Namespace() + "ZEP_RAID_DATA_" + std::to_string(n)) {
    ::shm_unlink(path_.c_str());
    int fd = ::shm_open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << path_ << " " << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, kMonitorViewBytes), 0);
    void* p = ::mmap(nullptr, kMonitorViewBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    data_ = static_cast<char*>(p);
    ::close(fd);
  }
  ~CountersObject() {
    ::munmap(data_, kMonitorViewBytes);
    ::shm_unlink(path_.c_str());
  }
  void Set(size_t offset, uint32_t value) {
    // The monitor reads from another process while this runs. The atomic store lets it see the old
    // or the new 32-bit value, never a mixture, but relaxed order promises nothing about which of
    // two fields changes first.
    __atomic_store_n(reinterpret_cast<uint32_t*>(data_ + offset), value, __ATOMIC_RELAXED);
  }
  void SetState(uint32_t v) { Set(kStateOffset, v); }
  void SetProcesses(uint32_t v) { Set(kProcessCountOffset, v); }
  void SetFree(uint32_t i, uint32_t v) { Set(kFreeCountOffset + kProcessStride * i, v); }
  // Element j of `drives` goes to drive record j and is shown as TDj. A shorter vector leaves the
  // remaining records as they were.
  void SetPools(uint32_t full, uint32_t pending, std::vector<uint32_t> drives) {
    Set(kFullCountOffset, full);
    Set(kPendingOffset, pending);
    for (size_t j = 0; j < drives.size(); ++j) Set(kDriveValueOffset + kDriveStride * j, drives[j]);
  }

 private:
  std::string path_;
  char* data_ = nullptr;
};

class MonitorTest : public testing::Test {
 protected:
  void Start(const std::string& option) {
    ptytest::PtyOptions options;
    options.argv = {BuildDir() + "/bin/morvane", option};
    options.env = {"LD_LIBRARY_PATH=" + BuildDir() + "/fakes/oxl-open",
                   "TRT_SHM_NAMESPACE=" + Namespace()};
    options.working_dir = dir_.path().string();
    // Wider than the longest line the tests wait for.
    options.cols = 200;
    ASSERT_TRUE(p_.Start(options)) << p_.Error();
  }
  // Waits for `text` (as the program prints it) after the last match.
  bool Next(const std::string& text) { return p_.WaitForNext(AsTerminalShowsIt(text)); }
  // Carriage returns are gone here, so a test about line rewriting has to look at p_.Output()
  // instead.
  std::string Screen() const { return console_testing::WithoutCarriageReturns(p_.Output()); }

  TempWorkingDir dir_;
  ptytest::PtyProcess p_;
};

// One search pass with only object 3 present: the numbers are tried upwards from 0 and the search
// stops at the first active one. Error 2 is ENOENT. The first complaint follows "Waiting.." on the
// same line.
const std::string kWaitingFor3 =
    "No RAID Daemon running..Waiting.."
    "Object ZEP_RAID_DATA_0 doesn't exist, Error 2\n"
    "Object ZEP_RAID_DATA_1 doesn't exist, Error 2\n"
    "Object ZEP_RAID_DATA_2 doesn't exist, Error 2\n"
    "Daemon Active for 3\n"
    "Daemon RUNNING...\n";

TEST_F(MonitorTest, FindsObject3AndEscEndsWithoutTheTerminationLine) {
  CountersObject three(3);
  three.SetState(1);
  three.SetProcesses(1);
  three.SetFree(0, 17);
  three.SetPools(2, 3, {40, 41, 42, 43});
  Start("-ml");
  ASSERT_TRUE(Next(kWaitingFor3)) << Screen();
  ASSERT_TRUE(Next("Process 0 Free 17, FULL 2  PL- 3  TD0-40  TD1-41  TD2-42  TD3-43  \n" +
                   std::string(kRule)))
      << Screen();
  // The counts move while it runs.
  three.SetFree(0, 5);
  // With no stride added this is drive record 0, so TD0 goes from 40 to 99. A pass that falls
  // between the two stores may show Free 5 with TD0-40; the wait skips it and matches a later one.
  three.Set(kDriveValueOffset, 99);
  ASSERT_TRUE(Next("Process 0 Free 5, FULL 2  PL- 3  TD0-99  ")) << Screen();
  p_.Type("\x1b");
  ptytest::ExitStatus status = p_.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  // The termination line belongs to a daemon that stopped, not to a user who left.
  EXPECT_EQ(Screen().find("Daemon terminated.."), std::string::npos) << Screen();
}

// The option is given in capitals here, and must work as -ml does.
TEST_F(MonitorTest, NoProcessesPrintsOnlyTheRuleAndStateZeroEndsTheMonitor) {
  CountersObject zero(0);
  zero.SetState(1);
  zero.SetProcesses(0);
  Start("-ML");
  ASSERT_TRUE(Next("No RAID Daemon running..Waiting..Daemon Active for 0\nDaemon RUNNING...\n"));
  // Three rules in a row with nothing between them are three passes over zero process records.
  ASSERT_TRUE(Next(std::string(kRule) + kRule + kRule)) << Screen();
  zero.SetState(0);
  ASSERT_TRUE(Next("\nDaemon terminated..\n")) << Screen();
  ptytest::ExitStatus status = p_.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  const std::string screen = Screen();
  EXPECT_EQ(screen.find("Process"), std::string::npos) << screen;
}

// Both records are shown under "Process 2", the count, and only the Free value tells them apart: 5
// from record 0, 6 from record 1.
TEST_F(MonitorTest, TheSingleLineDisplayRewritesItsLineWithCarriageReturns) {
  CountersObject one(1);
  one.SetState(1);
  one.SetProcesses(2);
  one.SetFree(0, 5);
  one.SetFree(1, 6);
  one.SetPools(9, 4, {10, 11, 12, 13});
  Start("-m");
  // Object 0 does not exist; in the single-line display each line shows the process count.
  const std::string pass =
      "Process 2 Free 5, FULL 9  PL- 4  TD0-10  TD1-11  TD2-12  TD3-13  \r"
      "Process 2 Free 6, FULL 9  PL- 4  TD0-10  TD1-11  TD2-12  TD3-13  \r";
  // The text already has the terminal's CR LF line ends, so it is matched raw rather than through
  // Next(). Two passes back to back show that no rule is printed between them.
  ASSERT_TRUE(p_.WaitForNext("Daemon Active for 1\r\nDaemon RUNNING...\r\n" + pass + pass))
      << Screen();
  one.SetState(0);
  ptytest::ExitStatus status = p_.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  const std::string out = p_.Output();
  // The marker is 19 characters long with its CR LF, hence the 19 below: the slice starts just
  // after it and stops before the CR LF that leads into the termination line.
  const size_t running = out.find("Daemon RUNNING...\r\n");
  const size_t end = out.find("\r\nDaemon terminated..\r\n");
  ASSERT_NE(running, std::string::npos);
  ASSERT_NE(end, std::string::npos) << Screen();
  // Nothing but process lines between the two, none ending with a line feed.
  EXPECT_EQ(out.substr(running + 19, end - running - 19).find('\n'), std::string::npos);
}

// An object that exists with state 0 gets a different message from a missing one, and the search
// goes on to the next number.
TEST_F(MonitorTest, AnInactiveObjectIsReportedAndPassedOver) {
  CountersObject zero(0), one(1);
  zero.SetState(0);
  one.SetState(1);
  Start("-ml");
  ASSERT_TRUE(
      Next("No RAID Daemon running..Waiting..ZEP_RAID_DATA_0 NOT Active\n"
           "Daemon Active for 1\nDaemon RUNNING...\n"))
      << Screen();
  p_.Type("\x1b");
  EXPECT_EQ(p_.Wait().code, 0);
}

TEST_F(MonitorTest, AProcessCountPastTheViewIsBoundedToTheRecordsThatFit) {
  CountersObject zero(0);
  zero.SetState(1);
  // Far more records than the mapped view holds; a loop that trusted this count would read beyond
  // the mapping.
  zero.SetProcesses(100000);
  Start("-ml");
  ASSERT_TRUE(Next("Daemon RUNNING...\n")) << Screen();
  // The rule closes a pass, so waiting for two of them guarantees that one complete pass lies
  // between them in the output.
  ASSERT_TRUE(Next(kRule)) << Screen();
  ASSERT_TRUE(p_.WaitForNext(AsTerminalShowsIt(kRule)));
  p_.Type("\x1b");
  ptytest::ExitStatus status = p_.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  // One whole pass: the lines between two rules.
  const std::string screen = Screen();
  const size_t first = screen.find(kRule);
  const size_t second = screen.find(kRule, first + 1);
  ASSERT_NE(second, std::string::npos);
  // sizeof counts the terminating NUL, so sizeof kRule - 1 is the rule's length. The slice runs
  // from the end of the first rule to the start of the second.
  const std::string pass =
      screen.substr(first + sizeof kRule - 1, second - first - sizeof kRule + 1);
  size_t lines = 0;
  for (size_t at = pass.find("Process "); at != std::string::npos;
       at = pass.find("Process ", at + 1)) {
    ++lines;
  }
  // Numbering starts at 0, so the 61 records that fit are Process 0 to Process 60. Their free
  // counts were never set and show as 0.
  EXPECT_EQ(lines, kMaxMonitorProcesses);
  EXPECT_NE(pass.find("Process 60 Free 0"), std::string::npos);
  EXPECT_EQ(pass.find("Process 61 "), std::string::npos);
}

TEST_F(MonitorTest, WaitsWithPausesUntilADaemonComesAndGoesOnAfterTheEndOfInput) {
  const auto started = std::chrono::steady_clock::now();
  Start("-ml");
  ASSERT_TRUE(Next("No RAID Daemon running..Waiting..")) << Screen();
  // A pass tries objects 0 to 9; after 9 fails, a new waiting line opens the next pass at 0.
  ASSERT_TRUE(
      Next("Object ZEP_RAID_DATA_9 doesn't exist, Error 2\n"
           "No RAID Daemon running..Waiting..Object ZEP_RAID_DATA_0 doesn't exist"));
  p_.SendEof();  // Ctrl-D is a key like any other here: dropped
  ASSERT_TRUE(Next("No RAID Daemon running..Waiting..")) << Screen();
  // Until SetState runs, the object exists with state 0, and a pass may report it as not active.
  // The wait below allows for that, since it skips ahead to the line for object 2.
  CountersObject two(2);
  two.SetState(1);
  ASSERT_TRUE(Next("Daemon Active for 2\nDaemon RUNNING...\n")) << Screen();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Passes are at least 50 ms apart: a loop without a pause would have printed thousands.
  size_t waiting = 0;
  const std::string screen = Screen();
  for (size_t at = screen.find("Waiting.."); at != std::string::npos;
       at = screen.find("Waiting..", at + 1)) {
    ++waiting;
  }
  EXPECT_GE(waiting, 2u);
  // After 500 ms, for example, at most 500 / 50 + 2 = 12 waiting lines are accepted. The clock
  // started before the program did, which only loosens the limit. No more waiting lines are due
  // once object 2 is active, so reading the screen after the clock does no harm.
  EXPECT_LE(waiting, static_cast<size_t>(waited.count() / 50 + 2)) << waited.count() << " ms";
  p_.Type("x\x1b");  // any key but Esc is dropped
  ptytest::ExitStatus status = p_.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
}

// The message for object 9 ends a pass, so the key is typed with no daemon found. Leaving this way
// still counts as success.
TEST_F(MonitorTest, EscWhileWaitingEndsTheMonitor) {
  Start("-m");
  ASSERT_TRUE(Next("Object ZEP_RAID_DATA_9 doesn't exist, Error 2\n")) << Screen();
  p_.Type("\x1b");
  ptytest::ExitStatus status = p_.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
}

TEST_F(MonitorTest, CtrlCEndsItWithTheTerminalRestored) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "signal delivery is not reliable under TSan";
#endif
  CountersObject zero(0);
  zero.SetState(1);
  Start("-m");
  // The modes from before the monitor changed anything are the reference for the comparison after
  // it has ended.
  std::optional<struct termios> initial = p_.InitialModes();
  ASSERT_TRUE(initial.has_value());
  ASSERT_TRUE(Next("Daemon RUNNING...\n")) << Screen();
  p_.Type("\x03");
  ptytest::ExitStatus status = p_.Wait();
  // The program must die of the signal itself, not exit with a code of its own, and still have put
  // the terminal modes back.
  EXPECT_EQ(status.signal, SIGINT) << status.Describe();
  std::optional<struct termios> after = p_.TerminalModes();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(ModeDifference(*initial, *after), "");
}

}  // namespace
