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
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;
using Lines = std::vector<std::string>;

constexpr auto kRunLimit = std::chrono::seconds(120);
const char kRule[] = "*****************************************************************";
const char kFormatBanner[] = "*                      FORMAT TAPE RAID                         *";
const char kBackupBanner[] = "*                       BACKUP TEST                             *";
const char kRestoreBanner[] = "*                      RESTORE TEST                             *";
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

TEST_F(MorvaneDaemonTest, QuickTestOnTheDefaultLibrary) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  EXPECT_EQ(Run({"-q", "-d0", "-g0"}), 0) << out_;
  EXPECT_TRUE(LogHoldsInOrder({kRule,
                               kFormatBanner,
                               kRule,
                               "Formatting RAID Device          : 0",
                               "RAIDFormat SUCCESS",
                               "No. Chunks used for test  : 2000",
                               kRule,
                               kBackupBanner,
                               kRule,
                               "New Session Number        : 1",
                               "End of BACKUP test..",
                               "BACKUP Report :-",
                               "Total Kbytes written : 128000",
                               "RAID successfully received RAID info\n",
                               kRule,
                               kRule,
                               kRestoreBanner,
                               kRule,
                               "Session   : 1",
                               "End of session..",
                               "End of RESTORE test.",
                               "RESTORE Report :-",
                               "Total Kbytes written : 128000",
                               kRule}));
  EXPECT_EQ(Count("Data Doesn't match"), 0u);
  EXPECT_EQ(Count("OXLRAIDReadBlockDaemon"), 0u);
  EXPECT_EQ(Count("********************BACKUP ERROR"), 0u);
  EXPECT_EQ(Count("********************RESTORE ERROR"), 0u);
  EXPECT_EQ(Count("BACKUP Report :-"), 1u);
  EXPECT_EQ(Count("RESTORE Report :-"), 1u);
}

// 4 MiB cartridges and RAID 0 over two drives: about 128 blocks a tape set. Three streams of
// 100 chunks are 300 blocks: two full tape sets and part of a third.
TEST_F(MorvaneDaemonTest, ThreeStreamBackupSpansThreeTapesAndIsReadBackWhole) {
  ASSERT_NO_FATAL_FAILURE(Start({"--capacity-mib", "4"}));
  // One key for each tape change: two while writing, two while reading.
  EXPECT_EQ(Run({"-f", "-d0", "-g0", "-b1", "-r1", "-n3", "-c100"}, "abcd"), 0) << out_;
  EXPECT_EQ(Occurrences(out_, kNewTapePrompt), 2u) << out_;
  EXPECT_EQ(Occurrences(out_, kNextTapePrompt), 2u) << out_;
  EXPECT_EQ(Count("Continuation Block written.."), 2u);
  EXPECT_EQ(Count("Continuation Block FOUND.."), 2u);
  EXPECT_EQ(Count("Data Doesn't match"), 0u);
  EXPECT_EQ(Count("********************RESTORE ERROR"), 0u);
  EXPECT_TRUE(LogHoldsInOrder(
      {"RAIDFormat SUCCESS", "Continuation Block written..",
       "TAPE FULL..CANT WRITE ANYMORE BLOCKS IN THIS TAPE..", "Continuation Block written..",
       "TAPE FULL..CANT WRITE ANYMORE BLOCKS IN THIS TAPE..", "End of BACKUP test..",
       "BACKUP Report :-", "Total Kbytes written : 19200", kRestoreBanner,
       "Continuation Block FOUND..", "Continuation Block FOUND..", "End of session..",
       "End of RESTORE test.", "RESTORE Report :-", "Total Kbytes written : 19200"}));

  // The third tape of each drive is loaded, and it is the new tape the run formatted.
  const std::string status = home_->Status();
  EXPECT_NE(status.find(Cartridge(1, 2) + ","), std::string::npos) << status;
  EXPECT_NE(status.find(Cartridge(2, 2) + ","), std::string::npos) << status;

  // Every tape of the set is labelled by the run, in sequence; the fourth was never used.
  std::map<int, long> streamBlocks;
  std::map<int, std::vector<long>> perVolume;  // stream -> its blocks on each tape of the set
  for (int slot = 0; slot < 3; ++slot) {
    for (int drive : {1, 2}) {
      CartridgeReport r = Check(Cartridge(drive, slot));
      EXPECT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.name, "MORVANE-INVALID TAPE") << r.text;
      EXPECT_EQ(r.sequence, slot + 1) << r.text;
      ASSERT_EQ(r.volumes.size(), 1u) << r.text;
      EXPECT_EQ(r.volumes.begin()->first, slot + 1) << r.text;
      for (auto [stream, blocks] : r.volumes.begin()->second) {
        streamBlocks[stream] += blocks;
        perVolume[stream].resize(3, 0);
        perVolume[stream][slot] += blocks;
      }
    }
  }
  for (int drive : {1, 2}) {
    CartridgeReport unused = Check(Cartridge(drive, 3));
    EXPECT_EQ(unused.name, "BLANK") << unused.text;
  }
  // 100 chunks a stream: the header block and 99 data blocks. A stream that has no data
  // block on the tapes yet when its tape fills starts again on the next tape, header and all
  // (writer and reader both go by the data blocks done so far), so a header that was the
  // stream's only block on a full tape is one block more. Which streams that happens to
  // depends on how the threads ran. Each reader meets the continuation block of every tape
  // but the last after the data blocks it has read so far (the count in its line), unless it
  // has read them all; one that meets it where it looks for its header logs another line.
  std::map<int, long> wantBlocks{{0, 100}, {1, 100}, {2, 100}};
  std::map<std::string, int> expected, seen;
  for (auto& [stream, blocks] : perVolume) {
    long data = 0;
    for (int v = 0; v < 2; ++v) {
      if (data == 0) {
        if (blocks[v] == 0) continue;
        if (blocks[v] == 1) ++wantBlocks[stream];  // the header alone: the stream starts again
        data += blocks[v] - 1;
      } else {
        data += blocks[v];
      }
      if (data == 99) continue;
      ++expected["OXLRAIDReadBlockDaemon " + std::to_string(stream) + " : Error 163 Chunks " +
                 std::to_string(data)];
    }
  }
  EXPECT_EQ(streamBlocks, wantBlocks);
  for (const auto& l : LogLines()) {
    if (l.rfind("OXLRAIDReadBlockDaemon", 0) == 0) ++seen[l];
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(seen, expected) << LogText();
}

// Block 501 of stream 0 counting the header block is data block 500: it comes back changed.
TEST_F(MorvaneDaemonTest, CorruptedBlockShowsOneMismatchAndTheRunGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start({"--corrupt-blocks", "0:0:0:501"}));
  EXPECT_EQ(Run({"-f", "-d0", "-g0", "-b1", "-r1"}), 1) << out_;
  EXPECT_EQ(Count("Data Doesn't match, Read Data ["), 1u) << LogText();
  const std::string text = LogText();
  EXPECT_EQ(Occurrences(text, "Data Doesn't match"), 1u);
  EXPECT_EQ(Occurrences(text, "Expected  [Session - 001 Stream - 000 Block - 000500]"), 1u) << text;
  // The restore read on to the end of the stream and reported.
  EXPECT_EQ(Count("OXLRAIDReadBlockDaemon"), 0u);
  EXPECT_TRUE(LogHoldsInOrder({"BACKUP Report :-", kRestoreBanner, "End of session..",
                               "End of RESTORE test.", "RESTORE Report :-",
                               "Total Kbytes written : 64000"}));
}

}  // namespace
