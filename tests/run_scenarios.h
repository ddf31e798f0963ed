// Test helper: the end-to-end scenarios of a morvane test run, written once with what they
// must show, and run over every tape service back end (the scripted fake, the engine in this
// process, the daemon through liboxl.so). A back end turns the scenario's fault into its own
// means (scripted results, engine settings, daemon options), runs morvane with the scenario's
// arguments and hands back what the run showed; ExpectScenario checks it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace run_scenarios {

using Lines = std::vector<std::string>;

// What the back end arranges before the run.
enum class Fault {
  kNone,
  // The session needs three tape sets: the first two fill while the three streams of 100
  // chunks are written, and the readers meet a continuation block on each.
  kSpanThreeTapes,
  // Data block 500 of stream 0 comes back changed when it is read.
  kCorruptDataBlock500,
};

struct Scenario {
  const char* name;
  Fault fault;
  std::vector<std::string> args;  // morvane's arguments, program name excluded
  int status;                     // morvane's exit status
  Lines inOrder;                  // log lines that stand in this order, others between
  size_t mismatches;              // "Data Doesn't match" lines
  size_t continuationsWritten;    // "Continuation Block written.." lines
  size_t continuationsFound;      // "Continuation Block FOUND.." lines
  int tapeChangeKeys;             // keys read at the tape change prompts
  int readErrors;                 // "OXLRAIDReadBlockDaemon" lines; -1: back end's own count
};

// What a run showed.
struct RunResult {
  int status = -1;
  Lines log;  // the lines of the run's log file
  int tapeChangeKeys = 0;
};

inline const char kRule[] = "*****************************************************************";
inline const char kFormatBanner[] =
    "*                      FORMAT TAPE RAID                         *";
inline const char kBackupBanner[] =
    "*                       BACKUP TEST                             *";
inline const char kRestoreBanner[] =
    "*                      RESTORE TEST                             *";
inline const char kTapeFull[] = "TAPE FULL..CANT WRITE ANYMORE BLOCKS IN THIS TAPE..";

inline const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> kScenarios = {
      {"QuickTest",
       Fault::kNone,
       {"-q", "-d0", "-g0"},
       0,
       {kRule,
        kFormatBanner,
        kRule,
        "Formatting RAID Device          : 0",
        "RAIDFormat SUCCESS",
        "No. Chunks used for test  : 2000",
        kRule,
        kBackupBanner,
        kRule,
        "New Session Number        : 1",
        "Streams requested 1, Start Stream No 0",
        "\n\r1 Streams done\n\r",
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
        kRule},
       0,
       0,
       0,
       0,
       0},
      {"SpanThreeTapes",
       Fault::kSpanThreeTapes,
       {"-f", "-d0", "-g0", "-b1", "-r1", "-n3", "-c100"},
       0,
       {"RAIDFormat SUCCESS", "Continuation Block written..", kTapeFull,
        "Continuation Block written..", kTapeFull, "End of BACKUP test..", "BACKUP Report :-",
        "Total Kbytes written : 19200", kRestoreBanner, "Continuation Block FOUND..",
        "Continuation Block FOUND..", "\n\r3 Streams done\n\r", "End of session..",
        "End of RESTORE test.", "RESTORE Report :-", "Total Kbytes written : 19200"},
       0,
       2,
       2,
       4,
       -1},
      {"CorruptedBlock",
       Fault::kCorruptDataBlock500,
       {"-f", "-d0", "-g0", "-b1", "-r1"},
       1,
       {"BACKUP Report :-", kRestoreBanner, "End of session..", "End of RESTORE test.",
        "RESTORE Report :-", "Total Kbytes written : 64000"},
       1,
       0,
       0,
       0,
       0},
  };
  return kScenarios;
}

inline std::string ScenarioName(const testing::TestParamInfo<Scenario>& info) {
  return info.param.name;
}

inline size_t CountStarting(const Lines& log, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
  return n;
}

inline testing::AssertionResult HoldsInOrder(const Lines& log, const Lines& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < log.size() && log[at] != w) ++at;
    if (at == log.size()) {
      testing::AssertionResult failure = testing::AssertionFailure();
      failure << "missing in order: [" << w << "]\nlog:\n";
      for (const auto& l : log) failure << l << "\n";
      return failure;
    }
    ++at;
  }
  return testing::AssertionSuccess();
}

inline void ExpectScenario(const Scenario& s, const RunResult& r) {
  EXPECT_EQ(r.status, s.status);
  EXPECT_TRUE(HoldsInOrder(r.log, s.inOrder));
  EXPECT_EQ(CountStarting(r.log, "Data Doesn't match"), s.mismatches);
  EXPECT_EQ(CountStarting(r.log, "Continuation Block written.."), s.continuationsWritten);
  EXPECT_EQ(CountStarting(r.log, "Continuation Block FOUND.."), s.continuationsFound);
  EXPECT_EQ(r.tapeChangeKeys, s.tapeChangeKeys);
  if (s.readErrors >= 0) {
    EXPECT_EQ(CountStarting(r.log, "OXLRAIDReadBlockDaemon"), static_cast<size_t>(s.readErrors));
  }
  EXPECT_EQ(CountStarting(r.log, "********************BACKUP ERROR"), 0u);
  EXPECT_EQ(CountStarting(r.log, "********************RESTORE ERROR"), 0u);
  if (s.fault == Fault::kCorruptDataBlock500) {
    Lines lines;
    for (const auto& l : r.log) {
      if (l.rfind("Data Doesn't match", 0) == 0) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Expected  [Session - 001 Stream - 000 Block - 000500]"),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace run_scenarios
