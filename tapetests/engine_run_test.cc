// The test run of morvane with the real tape tests against our tape engine, run in this
// process on a temporary home: real sessions, streams, cartridges, tape changes and faults.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raidadmin/log_raid_info.h"
#include "shell/options.h"
#include "shell/run_sequence.h"
#include "tapeengine/core/engine.h"
#include "tapeengine/core/engine_config.h"
#include "tapeengine/inprocess/oxl_inprocess.h"
#include "tapetests/backup.h"
#include "tapetests/backup_verify.h"
#include "tapetests/restore.h"
#include "tapetests/spanning.h"
#include "tapetests/stream_worker.h"
#include "tapetests/tape_format.h"
#include "tests/run_scenarios.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

using Lines = std::vector<std::string>;

void NoScsi() {}
void NoMenu() {}
const TestActions kActions = {
    FormatTestTape,   BackupTest,  RestoreTest, SerialBackupTest, SerialRestoreTest,
    BackupVerifyTest, LogRaidInfo, NoScsi,      NoMenu,           MismatchedBlocks};

int keys = 0;
int Key() { return ++keys, ' '; }
bool NoRetry() { return false; }
const SpanConsole kConsole = {Key, NoRetry};

class EngineRunTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetTestConfig();
    LogInit();
    keys = 0;
    SetSpanConsole(&kConsole);
  }
  void TearDown() override {
    tapeengine::SetInprocessEngine(nullptr);
    SetSpanConsole(nullptr);
    if (!capturing_) return;
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fprintf(stderr, "%s", out.c_str());
  }
  // Starts an engine with the default library in the temporary home.
  void StartEngine(const tapeengine::EngineSettings& settings) {
    tapeengine::EngineConfig config = tapeengine::DefaultLibrary((dir_.path() / "home").string());
    config.settings = settings;
    tapeengine::Status s = tapeengine::Engine::Open(std::move(config), &engine_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    tapeengine::SetInprocessEngine(engine_.get());
  }
  int32_t Run(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("morvane")};
    for (auto& a : args) argv.push_back(a.data());
    ParseOptions(static_cast<int>(argv.size()), argv.data());
    testing::internal::CaptureStdout();
    capturing_ = true;
    return RunTestSequence(kActions);
  }
  static Lines LogLines() {
    std::string text = TempWorkingDir::ReadFile(LogFileName());
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  static size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : LogLines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  TempWorkingDir dir_;
  std::unique_ptr<tapeengine::Engine> engine_;
  bool capturing_ = false;
};

TEST_F(EngineRunTest, OptionSetsOnTheEngine) {
  StartEngine({});
  EXPECT_EQ(Run({"-f", "-d0", "-g0", "-b2", "-r2", "-bs1", "-rs1", "-z1", "-n3", "-c200"}), 0);
  EXPECT_EQ(Count("BACKUP Report :-"), 4u);
  EXPECT_EQ(Count("RESTORE Report :-"), 3u);
  EXPECT_EQ(Count("Data Doesn't match"), 0u);
  EXPECT_EQ(Count("ReadThreadError"), 0u);
}

// Serial tests start a stream that met the end of the tape again on the next one, and open
// each stream only when they get to it.
struct SerialSpanCase {
  const char* name;
  std::vector<std::string> args;
  size_t spans, headersOnNextTape, restores;
};
const SerialSpanCase kSerialSpanCases[] = {
    // The second session starts behind the first on its second tape: its stream 1 begins on
    // a tape where the session is continued, and it is read while the last session written
    // is another one.
    {"TwoSessions", {"-f", "-d0", "-g0", "-b0", "-r0", "-bs2", "-rs2", "-n2", "-c64"}, 3, 0, 2},
    // Stream 0 fills the tape set to the last block: the header of stream 1 finds it full.
    {"HeaderAtTheEnd", {"-f", "-d0", "-g0", "-b0", "-r0", "-bs1", "-rs1", "-n2", "-c126"}, 1, 1, 1},
};

void PrintTo(const SerialSpanCase& c, std::ostream* os) { *os << c.name; }

class SerialSpanTest : public EngineRunTest, public testing::WithParamInterface<SerialSpanCase> {};

TEST_P(SerialSpanTest, SessionsReadBack) {
  const SerialSpanCase& k = GetParam();
  tapeengine::EngineSettings settings;
  settings.cartridgeCapacity = 4u << 20;  // two members: 8 MiB a tape set, 126 blocks
  StartEngine(settings);
  EXPECT_EQ(Run(k.args), 0);
  EXPECT_EQ(Count("Continuation Block written.."), k.spans);
  EXPECT_EQ(Count("Continuation Block FOUND.."), k.spans);
  EXPECT_EQ(Count("OXLReadBlockDaemon Error: 163"), k.headersOnNextTape);
  EXPECT_EQ(Count("Data Doesn't match"), 0u);
  EXPECT_EQ(Count("RESTORE Report :-"), k.restores);
}

INSTANTIATE_TEST_SUITE_P(Engine, SerialSpanTest, testing::ValuesIn(kSerialSpanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared scenarios over the engine in this process. Its faults: 4 MiB cartridges (two
// members: 8 MiB, about 126 blocks a tape set), and block 501 of stream 0 counting the header
// block, which is data block 500.
class EngineScenarioTest : public EngineRunTest,
                           public testing::WithParamInterface<run_scenarios::Scenario> {};

TEST_P(EngineScenarioTest, Runs) {
  const run_scenarios::Scenario& k = GetParam();
  tapeengine::EngineSettings settings;
  switch (k.fault) {
    case run_scenarios::Fault::kNone:
      break;
    case run_scenarios::Fault::kSpanThreeTapes:
      settings.cartridgeCapacity = 4u << 20;
      break;
    case run_scenarios::Fault::kCorruptDataBlock500:
      settings.corruptBlocks.push_back({0, 0, 0, 501});
      break;
  }
  StartEngine(settings);
  run_scenarios::RunResult r;
  r.status = Run(k.args);
  r.log = LogLines();
  r.tapeChangeKeys = keys;
  run_scenarios::ExpectScenario(k, r);
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineScenarioTest, testing::ValuesIn(run_scenarios::Scenarios()),
                         run_scenarios::ScenarioName);

}  // namespace
