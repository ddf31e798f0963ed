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
  // The old value is copied because setenv and unsetenv may invalidate the pointer that getenv
  // gave. A null value unsets the variable, which is a different case from setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // No saved value means the variable was unset before, so it is removed again and not left
    // empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals passed
  // below do.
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
    // The guards last for one pass of the loop, so no case sees the variables of the one before.
    ScopedEnv a("TAPEENGINE_HOME", c.tapeengine_home);
    ScopedEnv b("XDG_STATE_HOME", c.xdg_state_home);
    ScopedEnv h("HOME", c.home);
    auto home = EngineHomePath();
    ASSERT_TRUE(home.ok()) << c.name;
    EXPECT_EQ(*home, c.want) << c.name;
  }
}

TEST(EngineHomeTest, CreatesMissingHomeAndParentsPrivate) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string, which then holds
  // the real path.
  std::string pattern = ::testing::TempDir() + "home_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Neither this directory nor the one below it exists yet, so the creation of parents is tested
  // too.
  std::string state = pattern + "/state";
  {
    ScopedEnv a("TAPEENGINE_HOME", nullptr);
    ScopedEnv b("XDG_STATE_HOME", state.c_str());
    mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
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
    // The file exists, so the parent test in EnsureEngineHome lets it by and the refusal must come
    // from a later step.
    std::string file = pattern + "/plain";
    std::ofstream(file) << "not a directory";
    ScopedEnv a("TAPEENGINE_HOME", file.c_str());
    auto home = EnsureEngineHome();
    ASSERT_FALSE(home.ok());
    EXPECT_NE(home.error().message().find(file), std::string::npos);
  }
  std::filesystem::remove_all(pattern);
}

// The home is refused when another user could plant files or links in it, with its path and
// mode in the error; EnsureEngineHome refuses such a home as it finds it.
TEST(EngineHomeTest, AHomeOthersCouldWriteInIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;       // 0: this process's user
    const char* says;  // empty: accepted
  };
  const Case kCases[] = {
      {"private", 0700, 0, ""},
      {"readable by all", 0755, 0, ""},
      {"writable by all", 0777, 0, "(mode 0777) can be written by group or others"},
      {"writable by the group", 0770, 0, "(mode 0770) can be written by group or others"},
      {"sticky and writable by all", 01777, 0, "(mode 1777) can be written"},
      {"another user's", 0700, 65534, "(mode 0700) belongs to uid 65534"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = ::testing::TempDir() + "home_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // mkdtemp creates with 0700; chmod then sets the mode exactly, as the umask does not apply to
    // it.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // Giving a directory away normally takes root; a group of -1 leaves the group alone.
    // GTEST_SKIP returns from the whole test, so this case stands last in the table, after the
    // others have run.
    if (c.owner != 0 &&
        (::geteuid() == c.owner || ::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0)) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "this process may not give a directory to another uid " << c.owner;
    }
    ScopedEnv a("TAPEENGINE_HOME", dir.c_str());
    auto home = EnsureEngineHome();
    if (c.says[0] == '\0') {
      EXPECT_TRUE(home.ok()) << home.error().message();
    } else {
      ASSERT_FALSE(home.ok());
      EXPECT_EQ(home.error().code(), ErrorCode::kPermissionDenied);
      // For 0770 the text sought is "tape engine home", the path, then "(mode 0770) can be written
      // by group or others".
      EXPECT_NE(home.error().message().find("tape engine home " + dir + " " + c.says),
                std::string::npos)
          << home.error().message();
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace platform
