// morvane's test run as people run it: the real binary and liboxl.so against a tape engine
// daemon started on a temporary home, with tape changes answered on standard input, and the
// cartridges the run left behind read back with `tapeengine check`.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/run_program.h"
#include "tests/run_scenarios.h"
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;
using Lines = std::vector<std::string>;

constexpr auto kRunLimit = std::chrono::seconds(120);
const char kNewTapePrompt[] = "Insert New tape in drive, and Press any key to continue..";
const char kNextTapePrompt[] = "Insert Next tape in drive, and Press any key to continue..";

// Blocks of each stream of one volume of a session, as `tapeengine check` reports them.
using VolumeStreams = std::map<int, long>;
struct CartridgeReport {
  int status = -1;
  std::string text;
  std::string name;                      // the tape name of the label
  int sequence = -1;                     // the label's sequence in the tape set
  std::map<int, VolumeStreams> volumes;  // volume -> stream -> blocks
};

// A daemon on a home of its own and a working directory of its own for morvane runs.
class MorvaneDaemonTest : public testing::Test {
 protected:
  void Start(std::vector<std::string> settings) {
    home_ = std::make_unique<DaemonHome>(std::move(settings));
    ASSERT_NO_FATAL_FAILURE(home_->Start());
  }
  // Runs morvane with `args` and `input` on standard input; its output is kept in out_.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramRun run =
        RunProgram(BuildDir() + "/bin/morvane", args, {}, dir_.path().string(), input, kRunLimit);
    out_ = run.out;
    // Sanitizer builds: morvane writes its reports to its output.
    EXPECT_EQ(out_.find("Sanitizer"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("runtime error"), std::string::npos) << out_;
    return run.status;
  }
  std::string LogText() const { return TempWorkingDir::ReadFile(dir_.path() / "morvane00.log"); }
  // The lines of the first run's log file (CR LF ends).
  Lines LogLines() const {
    std::string text = LogText();
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : LogLines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  testing::AssertionResult LogHoldsInOrder(const Lines& want) const {
    Lines log = LogLines();
    size_t at = 0;
    for (const auto& w : want) {
      while (at < log.size() && log[at] != w) ++at;
      if (at == log.size()) {
        return testing::AssertionFailure() << "missing in order: " << w << "\nlog:\n" << LogText();
      }
      ++at;
    }
    return testing::AssertionSuccess();
  }
  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
  std::string Cartridge(int drive, int slot) const {
    return home_->path() + "/cartridges/drive" + std::to_string(drive) + "-" +
           std::to_string(slot) + ".cart";
  }
  CartridgeReport Check(const std::string& cartridge) const {
    CartridgeReport r;
    ProgramRun run = home_->Run({"check", cartridge});
    r.status = run.status;
    r.text = run.out;
    std::istringstream in(run.out);
    std::string line;
    int volume = -1;
    while (std::getline(in, line)) {
      int a = 0, b = 0;
      long blocks = 0;
      if (line.rfind("tape \"", 0) == 0) {
        size_t end = line.find('"', 6);
        r.name = line.substr(6, end - 6);
        size_t seq = line.find(" sequence ");
        if (seq != std::string::npos) r.sequence = std::atoi(line.c_str() + seq + 10);
      } else if (std::sscanf(line.c_str(), "session %d volume %d:", &a, &b) == 2) {
        volume = b;
        r.volumes[volume];
      } else if (std::sscanf(line.c_str(), "  stream %d: %ld blocks", &a, &blocks) == 2) {
        r.volumes[volume][a] += blocks;
      }
    }
    return r;
  }

  TempWorkingDir dir_;
  std::unique_ptr<DaemonHome> home_;
  std::string out_;
};

// The shared scenarios through liboxl.so and a daemon. Its faults: 4 MiB cartridges (RAID 0
// over two drives: about 126 blocks a tape set), and block 501 of stream 0 counting the header
// block, which is data block 500.
class DaemonScenarioTest : public MorvaneDaemonTest,
                           public testing::WithParamInterface<run_scenarios::Scenario> {};

TEST_P(DaemonScenarioTest, Runs) {
  const run_scenarios::Scenario& k = GetParam();
  switch (k.fault) {
    case run_scenarios::Fault::kNone:
      ASSERT_NO_FATAL_FAILURE(Start({}));
      break;
    case run_scenarios::Fault::kSpanThreeTapes:
      ASSERT_NO_FATAL_FAILURE(Start({"--capacity-mib", "4"}));
      break;
    case run_scenarios::Fault::kCorruptDataBlock500:
      ASSERT_NO_FATAL_FAILURE(Start({"--corrupt-blocks", "0:0:0:501"}));
      break;
  }
  // One key for each tape change the scenario has.
  run_scenarios::RunResult r;
  r.status = Run(k.args, std::string(static_cast<size_t>(k.tapeChangeKeys), 'k'));
  r.log = LogLines();
  const size_t newTapes = Occurrences(out_, kNewTapePrompt);
  const size_t nextTapes = Occurrences(out_, kNextTapePrompt);
  r.tapeChangeKeys = static_cast<int>(newTapes + nextTapes);
  run_scenarios::ExpectScenario(k, r);
  EXPECT_EQ(newTapes, nextTapes) << out_;  // as many tapes read as were written
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonScenarioTest, testing::ValuesIn(run_scenarios::Scenarios()),
                         run_scenarios::ScenarioName);

// One stream of 300 chunks over 4 MiB cartridges: the header and 299 data blocks fill two
// tape sets and part of a third. With one writer and one reader, where each tape ends is
// fixed, so the blocks on each tape and the reader's stops are stated here.
TEST_F(MorvaneDaemonTest, OneStreamSpansThreeTapesWhoseCartridgesHoldWhatWasWritten) {
  ASSERT_NO_FATAL_FAILURE(Start({"--capacity-mib", "4"}));
  EXPECT_EQ(Run({"-f", "-d0", "-g0", "-b1", "-r1", "-n1", "-c300"}, "abcd"), 0) << out_;
  EXPECT_EQ(Occurrences(out_, kNewTapePrompt), 2u) << out_;
  EXPECT_EQ(Occurrences(out_, kNextTapePrompt), 2u) << out_;
  EXPECT_EQ(Count("Data Doesn't match"), 0u);
  EXPECT_TRUE(LogHoldsInOrder(
      {"End of BACKUP test..", "Total Kbytes written : 19200",
       "OXLRAIDReadBlockDaemon 0 : Error 163 Chunks 125", "Continuation Block FOUND..",
       "OXLRAIDReadBlockDaemon 0 : Error 163 Chunks 251", "Continuation Block FOUND..",
       "End of session..", "Total Kbytes written : 19200"}));
  EXPECT_EQ(Count("OXLRAIDReadBlockDaemon"), 2u);

  // The third tape of each drive is loaded, and it is the new tape the run formatted.
  const std::string status = home_->Status();
  EXPECT_NE(status.find(Cartridge(1, 2) + ","), std::string::npos) << status;
  EXPECT_NE(status.find(Cartridge(2, 2) + ","), std::string::npos) << status;

  // Every tape of the set is labelled by the run, in sequence, and holds its part of stream
  // 0 (blocks of both members); the fourth was never used.
  const long kWantBlocks[3] = {126, 126, 48};
  for (int slot = 0; slot < 3; ++slot) {
    long blocks = 0;
    for (int drive : {1, 2}) {
      CartridgeReport r = Check(Cartridge(drive, slot));
      EXPECT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.name, "MORVANE-INVALID TAPE") << r.text;
      EXPECT_EQ(r.sequence, slot + 1) << r.text;
      ASSERT_EQ(r.volumes.size(), 1u) << r.text;
      EXPECT_EQ(r.volumes.begin()->first, slot + 1) << r.text;
      EXPECT_EQ(r.volumes.begin()->second.size(), 1u) << r.text;  // stream 0 only
      blocks += r.volumes.begin()->second[0];
    }
    EXPECT_EQ(blocks, kWantBlocks[slot]) << "tape " << slot + 1;
  }
  for (int drive : {1, 2}) {
    CartridgeReport unused = Check(Cartridge(drive, 3));
    EXPECT_EQ(unused.name, "BLANK") << unused.text;
  }
}

}  // namespace
