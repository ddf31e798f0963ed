// Tests of the home held by its descriptor: links planted at any component below it, names
// that leave it, a home renamed after it was checked, and temporaries left by a crash.
#include "platform/home_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A home (mode 0700) and, beside it, a directory of a victim's files that planted links point
// at: victim/drive1-0.cart and victim/file, each holding "victim".
class HomeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "home_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    victim_ = root_ + "/victim";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(victim_.c_str(), 0700), 0);
    for (const char* name : {"drive1-0.cart", "file"}) {
      std::ofstream(victim_ + "/" + name) << "victim";
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // The victim's directory is as it was: the same two files, each still "victim".
  void ExpectVictimUntouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"drive1-0.cart", "file"}));
    for (const auto& n : names) EXPECT_EQ(ReadText(victim_ + "/" + n), "victim") << n;
  }

  std::string root_, home_, victim_;
};

TEST_F(HomeDirTest, AHomeOthersCouldWriteInOrThatIsMissingIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: no home at all
    ErrorCode code;
    std::string says;
  };
  const Case cases[] = {
      {"private", 0700, ErrorCode::kOk, ""},
      {"writable by everybody", 0777, ErrorCode::kPermissionDenied,
       "(mode 0777) can be written by group or others"},
      {"writable by the group", 0730, ErrorCode::kPermissionDenied, "(mode 0730)"},
      {"missing", 0, ErrorCode::kNotFound, "open tape engine home " + root_ + "/none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root_ + "/none";
    if (c.mode != 0) {
      path = home_;
      ASSERT_EQ(::chmod(home_.c_str(), c.mode), 0);
    }
    auto home = HomeDir::Open(path, "tape engine home");
    EXPECT_EQ(home.ok() ? ErrorCode::kOk : home.error().code(), c.code);
    if (!home.ok()) {
      EXPECT_NE(home.error().message().find(c.says), std::string::npos) << home.error().message();
    }
  }
}

// Another user's link at a directory below the home, or at the file's own name, is refused by
// every operation of the home, whichever way the kernel resolves names, and nothing the link
// points at is read, written, created, renamed or removed.
TEST_F(HomeDirTest, ALinkAtAnyComponentBelowTheHomeIsNeverFollowed) {
  struct Plant {
    const char* name;
    const char* at;  // the link's name in the home
    bool toDirectory;
  };
  const Plant plants[] = {
      {"a directory below the home", "cartridges", true},
      {"the file's own name", "cartridges/drive1-0.cart", false},
  };
  struct Op {
    const char* name;
    bool (*run)(const HomeDir& home);  // true: it did what was asked
    // Works on a link at the file's own name, on the link itself: removes it, moves it or
    // replaces it by a new file, its target untouched.
    bool worksOnTheLinkItself;
  };
  const Op ops[] = {
      {"open to read",
       [](const HomeDir& h) {
         return h.OpenAt("cartridges/drive1-0.cart", O_RDONLY, 0, "open").ok();
       },
       false},
      {"open to write",
       [](const HomeDir& h) {
         auto fd = h.OpenAt("cartridges/drive1-0.cart", O_WRONLY | O_CREAT | O_TRUNC, 0600, "open");
         return fd.ok() && ::write(fd->get(), "x", 1) == 1;
       },
       false},
      {"read private",
       [](const HomeDir& h) {
         return h.ReadPrivateFileAt("cartridges/drive1-0.cart", "cartridge").ok();
       },
       false},
      {"stat",
       [](const HomeDir& h) {
         struct stat st {};
         return h.StatAt("cartridges/drive1-0.cart", &st).ok() && S_ISREG(st.st_mode);
       },
       false},
      {"create anew",
       [](const HomeDir& h) {
         return h.CreateNewAt("cartridges/drive1-0.cart", O_WRONLY, 0600).ok();
       },
       true},
      {"replace",
       [](const HomeDir& h) {
         return h
             .ReplaceFileAt("cartridges/drive1-0.cart", "cartridges/drive1-0.cart.tmp", "new", 0600)
             .ok();
       },
       true},
      {"rename",
       [](const HomeDir& h) {
         return h.RenameAt("cartridges/drive1-0.cart", "cartridges/moved").ok();
       },
       true},
      {"remove", [](const HomeDir& h) { return h.UnlinkAt("cartridges/drive1-0.cart").ok(); },
       true},
  };
  for (const Plant& p : plants) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(p.name) + ", " + op.name);
      fs::remove_all(home_ + "/cartridges");
      if (!p.toDirectory) {
        ASSERT_EQ(::mkdir((home_ + "/cartridges").c_str(), 0700), 0);
      }
      const std::string target = p.toDirectory ? victim_ : victim_ + "/drive1-0.cart";
      ASSERT_EQ(::symlink(target.c_str(), (home_ + "/" + p.at).c_str()), 0);
      auto home = HomeDir::Open(home_, "tape engine home");
      ASSERT_TRUE(home.ok()) << home.error().message();
      EXPECT_EQ(op.run(*home), !p.toDirectory && op.worksOnTheLinkItself);
      ExpectVictimUntouched();
    }
  }
}

TEST_F(HomeDirTest, TheComponentWalkRefusesWhatOpenat2Refuses) {
  fs::create_symlink(victim_, home_ + "/cartridges");
  fs::create_directory(home_ + "/own");
  std::ofstream(home_ + "/own/file") << "own";
  fs::create_directory_symlink("own", home_ + "/inner");
  auto home = HomeDir::Open(home_, "tape engine home");
  ASSERT_TRUE(home.ok());
  struct Case {
    const char* name;
    const char* path;
    bool opens;
  };
  const Case cases[] = {
      {"a file in a directory", "own/file", true},
      {"through a link", "cartridges/file", false},
      {"through a link that stays in the home", "inner/file", false},
      {"at a link", "cartridges", false},
      {"out of the home", "../victim/file", false},
      {"out and back in", "own/../own/file", false},
      {"absolute", "/etc/passwd", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    for (auto open : {&OpenBeneath, &OpenBeneathByComponents}) {
      SCOPED_TRACE(std::string(c.name) + (open == &OpenBeneath ? " (openat2)" : " (walk)"));
      int fd = open(home->fd(), c.path, O_RDONLY, 0);
      EXPECT_EQ(fd >= 0, c.opens) << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
  }
}

// What was checked is what is used: after the home's path is renamed (and another directory
// put at the old path), the files still go to the home that was opened.
TEST_F(HomeDirTest, TheHomeOpenedIsUsedAfterItsPathIsRenamed) {
  auto home = HomeDir::Open(home_, "tape engine home");
  ASSERT_TRUE(home.ok());
  ASSERT_EQ(::rename(home_.c_str(), (root_ + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(home_.c_str(), 0777), 0);

  ASSERT_TRUE(home->MakeDirAt("cartridges", 0700, "cartridge directory").ok());
  ASSERT_TRUE(home->ReplaceFileAt("tapeengine.pid", "tapeengine.pid.tmp", "42\n", 0644).ok());
  EXPECT_EQ(ReadText(root_ + "/moved/tapeengine.pid"), "42\n");
  EXPECT_TRUE(fs::is_directory(root_ + "/moved/cartridges"));
  EXPECT_TRUE(fs::is_empty(home_));
}

// A temporary left by a crashed writer, a plain file or a link, does not stop the next
// replacement, and the link's target is untouched; a directory at the name is not removed.
TEST_F(HomeDirTest, AStaleTemporaryIsRemovedNeverFollowed) {
  struct Case {
    const char* name;
    void (*make)(const std::string& temp, const std::string& victim);
    bool replaces;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, true},
      {"a crashed writer's file",
       [](const std::string& temp, const std::string&) { std::ofstream(temp) << "half"; }, true},
      {"a link to a victim's file",
       [](const std::string& temp, const std::string& victim) {
         fs::create_symlink(victim + "/file", temp);
       },
       true},
      {"a directory",
       [](const std::string& temp, const std::string&) { fs::create_directory(temp); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    std::ofstream(home_ + "/state") << "old";
    c.make(home_ + "/state.new", victim_);
    auto home = HomeDir::Open(home_, "tape engine home");
    ASSERT_TRUE(home.ok());
    Status s = home->ReplaceFileAt("state", "state.new", "new", 0600);
    EXPECT_EQ(s.ok(), c.replaces) << s.message();
    EXPECT_EQ(ReadText(home_ + "/state"), c.replaces ? "new" : "old");
    if (c.replaces) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/state.new")));
    }
    ExpectVictimUntouched();
  }
}

}  // namespace
}  // namespace platform
