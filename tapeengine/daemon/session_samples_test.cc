// Where the recordings of sessions are written: below the home, relative to its descriptor,
// never through a link put at the recordings' directory.
#include "tapeengine/daemon/session_samples.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace tapeengine
