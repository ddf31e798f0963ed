// Tests of the key store file: load errors, atomic replacement, the writers' lock between
// processes, and opening keys with full access.
#include "platform/key_store_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/posix_file.h"

namespace platform {
namespace {

class KeyStoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "keystore_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  void WriteText(const std::string& text) {
    std::ofstream(dir_ + "/keystore.ini", std::ios::binary) << text;
  }
  uint32_t Dword(const KeyStore& store, const char* key, const char* name) {
    const KeyValue* v = store.GetValue(key, name);
    return v != nullptr ? std::get<uint32_t>(*v) : 0xDEADu;
  }

  std::string dir_;
};

Status SetPair(KeyStore& store, uint32_t n) {
  if (Status s = store.CreateKey("Test"); !s.ok()) return s;
  if (Status s = store.SetValue("Test", "A", n); !s.ok()) return s;
  // Padding makes every version a few pages long, so a torn write would show.
  if (Status s = store.SetValue("Test", "Pad", std::string(20000, 'p')); !s.ok()) return s;
  return store.SetValue("Test", "B", n);
}

TEST_F(KeyStoreFileTest, LoadReportsMissingAndUnparsableStore) {
  KeyStoreFile file(dir_);
  auto missing = file.Load();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  WriteText("[HKEY_LOCAL_MACHINE\\A]\nX = dword:1\n\nY = oops\n");
  auto corrupt = file.Load();
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().code(), ErrorCode::kCorrupt);
  EXPECT_NE(corrupt.error().message().find(dir_ + "/keystore.ini:4: "), std::string::npos)
      << corrupt.error().message();
  // A writer never replaces a store it cannot read: the person must see and fix it.
  EXPECT_EQ(file.Update([](KeyStore&) { return Status(); }).code(), ErrorCode::kCorrupt);
}

// A store someone else could have changed is neither read nor written; a link at the store's
// or its temporary file's name is never followed.
TEST_F(KeyStoreFileTest, AStoreOthersCouldChangeIsRefusedAndLinksAreNeverFollowed) {
  const std::string victim = dir_ + "-victim";
  struct Case {
    const char* name;
    void (*make)(const std::string& dir, const std::string& victim);
    std::string says;  // in the error of Load and Update; empty: both work
  };
  const Case cases[] = {
      {"a store others may write",
       [](const std::string& dir, const std::string&) {
         std::ofstream(dir + "/keystore.ini") << "";
         ::chmod((dir + "/keystore.ini").c_str(), 0666);
       },
       "/keystore.ini (mode 0666) can be written by group or others"},
      {"a directory others may write",
       [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0777); },
       "key store directory "},
      {"a link at the store's name",
       [](const std::string& dir, const std::string& victim) {
         ::symlink(victim.c_str(), (dir + "/keystore.ini").c_str());
       },
       "Too many levels of symbolic links"},
      {"a link at the temporary file's name",
       [](const std::string& dir, const std::string& victim) {
         ::symlink(victim.c_str(), (dir + "/keystore.ini.tmp").c_str());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    std::ofstream(victim) << "victim";
    c.make(dir_, victim);
    KeyStoreFile file(dir_);
    auto loaded = file.Load();
    Status updated = file.Update([](KeyStore& s) { return SetPair(s, 1); });
    if (c.says.empty()) {
      EXPECT_TRUE(updated.ok()) << updated.message();
      EXPECT_TRUE(file.Load().ok());
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().message().find(c.says), std::string::npos)
          << loaded.error().message();
      EXPECT_NE(updated.message().find(c.says), std::string::npos) << updated.message();
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "victim");
    ::chmod(dir_.c_str(), 0700);
  }
  std::filesystem::remove(victim);
}

TEST_F(KeyStoreFileTest, UpdateReplacesWholeFileOrNothing) {
  KeyStoreFile file(dir_);
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 1); }).ok());
  struct stat before {};
  ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  // A failed change writes nothing, even though it changed the store it was given.
  Status refused = file.Update([](KeyStore& s) {
    (void)SetPair(s, 2);
    return Status(ErrorCode::kInvalidArgument, "no");
  });
  EXPECT_EQ(refused.code(), ErrorCode::kInvalidArgument);
  // A change that changes nothing writes nothing either.
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 1); }).ok());
  struct stat after {};
  ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A temporary file left by a writer that died is simply overwritten; the mode a person
  // gave the store is kept.
  std::ofstream(dir_ + "/keystore.ini.tmp") << "half a store [HKEY";
  ASSERT_EQ(::chmod(file.path().c_str(), 0640), 0);
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 3); }).ok());
  auto store = file.Load();
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(Dword(*store, "Test", "A"), 3u);
  ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/keystore.ini.tmp"));
}

// Two processes each add 1 to a counter many times; without the lock, read-modify-write
// cycles would overlap and lose increments. A third process reads throughout and must never
// see a half-written or mixed store.
TEST_F(KeyStoreFileTest, WritersInTwoProcessesNeverLoseAnUpdateAndReadersSeeWholeFiles) {
  constexpr int kIncrements = 150;
  KeyStoreFile file(dir_);
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 0); }).ok());

  pid_t writers[2];
  for (pid_t& pid : writers) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kIncrements; ++i) {
        Status s = file.Update([](KeyStore& store) {
          const KeyValue* a = store.GetValue("Test", "A");
          return SetPair(store, std::get<uint32_t>(*a) + 1);
        });
        if (!s.ok()) ::_exit(1);
      }
      ::_exit(0);
    }
  }

  // Read until the last increment shows, or both writers are gone (then once more).
  int reads = 0;
  int running = 2;
  uint32_t last = 0;
  bool writers_ok = true;
  for (;;) {
    bool final_read = running == 0;
    auto store = file.Load();
    ASSERT_TRUE(store.ok()) << store.error().message();
    uint32_t a = Dword(*store, "Test", "A");
    ASSERT_EQ(a, Dword(*store, "Test", "B"));
    ASSERT_GE(a, last);  // a reader never goes back to an older store
    last = a;
    ++reads;
    if (final_read) break;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        writers_ok = writers_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid = 0;
        --running;
      }
    }
  }
  EXPECT_TRUE(writers_ok);
  EXPECT_EQ(last, 2u * kIncrements);
  EXPECT_GT(reads, 0);
}

TEST_F(KeyStoreFileTest, WritersInTwoThreadsNeverLoseAnUpdate) {
  constexpr int kIncrements = 100;
  KeyStoreFile file(dir_);
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 0); }).ok());
  auto writer = [&file] {
    for (int i = 0; i < kIncrements; ++i) {
      Status s = file.Update([](KeyStore& store) {
        return SetPair(store, std::get<uint32_t>(*store.GetValue("Test", "A")) + 1);
      });
      EXPECT_TRUE(s.ok()) << s.message();
    }
  };
  std::thread a(writer);
  std::thread b(writer);
  a.join();
  b.join();
  auto store = file.Load();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(Dword(*store, "Test", "A"), 2u * kIncrements);
}

TEST_F(KeyStoreFileTest, OpenKeyNeedsTheKey) {
  KeyStoreFile file(dir_);
  EXPECT_EQ(file.OpenKey("Test", KeyAccess::kRead).error().code(), ErrorCode::kNotFound);
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 7); }).ok());
  auto key = file.OpenKey("TEST", KeyAccess::kFullAccess);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->values.size(), 3u);
  auto missing = file.OpenKey("Test\\RAID1", KeyAccess::kRead);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_NE(missing.error().message().find("HKEY_LOCAL_MACHINE\\Test\\RAID1"), std::string::npos);
}

TEST_F(KeyStoreFileTest, OpenKeyOfTheEngineHomeCreatesNothing) {
  std::string home = dir_ + "/home";
  const char* old = std::getenv("TAPEENGINE_HOME");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TAPEENGINE_HOME", home.c_str(), 1);
  auto missing = OpenKey("Test", KeyAccess::kFullAccess);
  EXPECT_FALSE(std::filesystem::exists(home));
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_TRUE(KeyStoreFile(home).Update([](KeyStore& s) { return SetPair(s, 7); }).ok());
  auto found = OpenKey("test", KeyAccess::kFullAccess);
  if (old != nullptr) {
    ::setenv("TAPEENGINE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("TAPEENGINE_HOME");
  }
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->values.size(), 3u);
}

// Root may write any file, so when the test runs as root the store is given to the
// unprivileged user 65534 and the checks run in a child that has become that user (skipped
// where even that is not allowed): a store is only ever used by its owner.
TEST_F(KeyStoreFileTest, FullAccessAndUpdateRefusedWhenStoreIsReadOnly) {
  KeyStoreFile file(dir_);
  ASSERT_TRUE(file.Update([](KeyStore& s) { return SetPair(s, 7); }).ok());
  ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

  // 0: all as expected; 1-4: which check failed.
  auto checks = [&]() -> int {
    auto read = file.OpenKey("Test", KeyAccess::kRead);
    if (!read.ok()) return 1;
    auto full = file.OpenKey("Test", KeyAccess::kFullAccess);
    if (full.ok() || full.error().code() != ErrorCode::kPermissionDenied) return 2;
    if (full.error().message().find(dir_) == std::string::npos) return 3;
    if (file.Update([](KeyStore& s) { return SetPair(s, 8); }).code() !=
        ErrorCode::kPermissionDenied) {
      return 4;
    }
    return 0;
  };

  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(file.path().c_str(), 0444), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(checks(), 0);
  } else {
    if (::chown(dir_.c_str(), 65534, 65534) != 0 ||
        ::chown(file.path().c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "running as root and cannot give the store to user 65534";
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char verdict = 'S';  // skipped: could not give up root
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) verdict = static_cast<char>('0' + checks());
      (void)!::write(pipe_fds[1], &verdict, 1);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char verdict = '?';
    ASSERT_EQ(::read(pipe_fds[0], &verdict, 1), 1);
    ::close(pipe_fds[0]);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_TRUE(::chown(dir_.c_str(), 0, 0) == 0 && ::chown(file.path().c_str(), 0, 0) == 0);
    if (verdict == 'S') GTEST_SKIP() << "running as root and cannot switch to user 65534";
    EXPECT_EQ(verdict, '0');
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  auto store = file.Load();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(Dword(*store, "Test", "A"), 7u);
}

}  // namespace
}  // namespace platform
