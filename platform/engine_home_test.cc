// Tests of finding and creating the tape engine's home.
#include "platform/engine_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace platform {
namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EngineHomeTest, ResolvesFromEnvironmentInOrder) {
  struct Case {
    const char* name;
    const char* tapeengine_home;
    const char* xdg_state_home;
    const char* home;
    const char* want;
  };
  const Case kCases[] = {
      {"own variable first", "/e/home", "/x", "/h", "/e/home"},
      {"XDG state next", nullptr, "/x/state", "/h", "/x/state/tapeengine"},
      {"empty counts as unset", "", "", "/h", "/h/.local/state/tapeengine"},
      {"user home last", nullptr, nullptr, "/h", "/h/.local/state/tapeengine"},
  };
  for (const Case& c : kCases) {
    ScopedEnv a("TAPEENGINE_HOME", c.tapeengine_home);
    ScopedEnv b("XDG_STATE_HOME", c.xdg_state_home);
    ScopedEnv h("HOME", c.home);
    auto home = EngineHomePath();
    ASSERT_TRUE(home.ok()) << c.name;
    EXPECT_EQ(*home, c.want) << c.name;
  }
}

TEST(EngineHomeTest, CreatesMissingHomeAndParentsPrivate) {
  std::string pattern = ::testing::TempDir() + "home_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string state = pattern + "/state";
  {
    ScopedEnv a("TAPEENGINE_HOME", nullptr);
    ScopedEnv b("XDG_STATE_HOME", state.c_str());
    mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
    auto home = EnsureEngineHome();
    ::umask(old_umask);
    ASSERT_TRUE(home.ok()) << home.error().message();
    EXPECT_EQ(*home, state + "/tapeengine");
    for (const std::string& dir : {state, *home}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    auto again = EnsureEngineHome();  // an existing home is fine
    EXPECT_TRUE(again.ok());
  }
  {
    std::string file = pattern + "/plain";
    std::ofstream(file) << "not a directory";
    ScopedEnv a("TAPEENGINE_HOME", file.c_str());
    auto home = EnsureEngineHome();
    ASSERT_FALSE(home.ok());
    EXPECT_NE(home.error().message().find(file), std::string::npos);
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace platform
