// The RAID monitor against a real daemon while morvane writes a backup through it in another
// process: the counts it shows move.
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/pty/pty_harness.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;

struct Seen {
  std::set<int> free, full, pending, td;  // td: the four drive values summed
};

// Every value the multi-line display showed so far.
Seen Parse(const std::string& out) {
  Seen seen;
  for (size_t at = out.find("Process "); at != std::string::npos;
       at = out.find("Process ", at + 1)) {
    int process, free, full, pending, td[4];
    if (std::sscanf(out.c_str() + at,
                    "Process %d Free %d, FULL %d  PL- %d  TD0-%d  TD1-%d  TD2-%d  TD3-%d", &process,
                    &free, &full, &pending, &td[0], &td[1], &td[2], &td[3]) != 8) {
      continue;
    }
    seen.free.insert(free);
    seen.full.insert(full);
    seen.pending.insert(pending);
    seen.td.insert(td[0] + td[1] + td[2] + td[3]);
  }
  return seen;
}

TEST(MonitorDaemonTest, CountsMoveDuringABackup) {
  // The daemon and the monitor share a shared memory namespace of this test's own.
  const std::string ns = "trt-mond-" + std::to_string(::getpid()) + ".";
  ::setenv("TRT_SHM_NAMESPACE", ns.c_str(), 1);
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  TempWorkingDir dir;

  ptytest::PtyProcess monitor;
  ptytest::PtyOptions options;
  options.argv = {BuildDir() + "/bin/morvane", "-ml"};
  options.env = {"TAPEENGINE_HOME=" + home.path(), "TRT_SHM_NAMESPACE=" + ns};
  options.working_dir = dir.path().string();
  options.cols = 200;
  ASSERT_TRUE(monitor.Start(options)) << monitor.Error();
  ASSERT_TRUE(monitor.WaitForNext("Daemon RUNNING...\r\n")) << monitor.Output();

  // A client of its own stays connected until the end, so that the monitor goes on showing
  // process lines (and with them the drives' values) once the backup's client is gone: the
  // last pass before the backup disconnects may come before its last blocks.
  OXLHandle watcher = 0;
  ASSERT_EQ(OXLCreateHandle(&watcher, daemon_testing::Params("watcher")), OXL_OK);

  // A backup of two streams of 2000 chunks (250 MiB) on RAID device 0, in another process;
  // meanwhile the monitor's output is read, so it never waits for the terminal.
  ProgramRun backup;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    backup = RunProgram(BuildDir() + "/bin/morvane", {"-f", "-d0", "-g0", "-b1", "-n2", "-c2000"},
                        {}, dir.path().string(), "", std::chrono::seconds(300));
    done = true;
  });
  while (!done) monitor.WaitForNext("\r\n", std::chrono::milliseconds(100));
  writer.join();
  EXPECT_EQ(backup.status, 0) << backup.out;
  // The drives hold what was written, 250 MiB in all: passes go on until the display shows it.
  const std::string rule = "----------------------------------------------------\r\n";
  for (int pass = 0;; ++pass) {
    const Seen now = Parse(monitor.Output());
    if (!now.td.empty() && *now.td.rbegin() >= 240) break;
    ASSERT_LT(pass, 400) << "the drives' values never reached 240 MiB";
    ASSERT_TRUE(monitor.WaitForNext(rule, std::chrono::milliseconds(10000)));
  }
  OXLCloseHandle(watcher);
  monitor.Type("\x1b");
  ptytest::ExitStatus status = monitor.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();

  const Seen seen = Parse(monitor.Output());
  EXPECT_GT(seen.free.size(), 1u) << "free counts";
  EXPECT_GT(seen.full.size(), 1u) << "full counts";
  EXPECT_GT(seen.pending.size(), 1u) << "PL values";
  EXPECT_GT(seen.td.size(), 1u) << "TD values";
  ::unsetenv("TRT_SHM_NAMESPACE");
}

}  // namespace
