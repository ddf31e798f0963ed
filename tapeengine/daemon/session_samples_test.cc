// Where the recordings of sessions are written: below the home, relative to its descriptor,
// never through a link put at the recordings' directory; and what a recording counts.
#include "tapeengine/daemon/session_samples.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/home_dir.h"
#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// A sampler that ends while a write session is open writes its recording there and then.
TEST(SessionSamplesTest, RecordingsAreWrittenBelowTheHomeNeverThroughALink) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link at the recordings' directory" : "the home's own directory");
    TempDir dir;
    const std::string home = dir.path() + "/home", victims = dir.path() + "/victims";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(victims.c_str(), 0700), 0);
    std::ofstream(victims + "/victim") << "victim";
    auto homeDir = platform::HomeDir::Open(home, "tape engine home");
    ASSERT_TRUE(homeDir.ok());
    std::unique_ptr<Storage> storage = NewHomeStorage(*homeDir);
    EngineConfig config = SmallLibrary(home, 1, {1, 2});
    config.storage = storage.get();
    auto engine = OpenEngine(config);
    if (link) fs::create_directory_symlink(victims, home + "/sessions");

    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t session = 0;
    ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
    uint16_t first = 0;
    ASSERT_EQ(w->StartSession(static_cast<uint16_t>(session), 1, &first).code(), OXL_OK);
    { SessionSampler sampler(engine.get(), *homeDir); }

    EXPECT_EQ(Names(victims), std::vector<std::string>{"victim"});
    if (!link) {
      const auto written = Names(home + "/sessions");
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].find(".tmp"), std::string::npos) << written[0];
    }
    ASSERT_TRUE(engine->CloseHandle(w->id()).ok());
  }
}

// A mirror writes every block on both drives: the recording's group data counts each block
// once, while each drive's bytes count its own copy (headers included).
TEST(SessionSamplesTest, AMirrorsDataIsCountedOnce) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  auto homeDir = platform::HomeDir::Open(home, "tape engine home");
  ASSERT_TRUE(homeDir.ok());
  std::unique_ptr<Storage> storage = NewHomeStorage(*homeDir);
  EngineConfig config = SmallLibrary(home, 1, {1, 2});
  config.storage = storage.get();
  auto engine = OpenEngine(config);
  constexpr uint32_t kBlocks = 20;
  {
    SessionSampler sampler(engine.get(), *homeDir);
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t session = 0;
    uint16_t first = 0;
    ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
    ASSERT_EQ(w->StartSession(static_cast<uint16_t>(session), 1, &first).code(), OXL_OK);
    sampler.SampleNow();  // the recording starts before the first block
    for (uint32_t b = 0; b < kBlocks; ++b) {
      ASSERT_EQ(WritePattern(*w, static_cast<uint32_t>(session), 0, b), OXL_OK);
    }
    ASSERT_EQ(w->EndSession().code(), OXL_OK);
  }
  const auto names = Names(home + "/sessions");
  ASSERT_EQ(names.size(), 1u);
  std::ifstream in(home + "/sessions/" + names[0]);
  std::stringstream text;
  text << in.rdbuf();
  SessionRecording r;
  std::string error;
  ASSERT_TRUE(ParseRecording(text.str(), &r, &error)) << error;
  ASSERT_FALSE(r.samples.empty());
  const SessionRecording::Sample& last = r.samples.back();
  EXPECT_EQ(last.data, int64_t{kBlocks} * OXL_BLOCK_SIZE);
  ASSERT_EQ(last.bytes.size(), 2u);
  for (uint64_t bytes : last.bytes) EXPECT_GE(bytes, uint64_t{kBlocks} * OXL_BLOCK_SIZE);
  // The file keeps the data as each sample's fourth element.
  EXPECT_NE(text.str().find("," + std::to_string(kBlocks * OXL_BLOCK_SIZE) + "]"),
            std::string::npos);
}

}  // namespace
}  // namespace tapeengine
