// For tests: a fresh, empty tape engine home in a temporary directory, made the home of this
// process through TAPEENGINE_HOME for the life of the object and removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace raidstore {

class TestHome {
 public:
  TestHome() {
    std::string pattern = ::testing::TempDir() + "tapeengine_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
    if (const char* old = std::getenv("TAPEENGINE_HOME")) old_ = old;
    ::setenv("TAPEENGINE_HOME", path_.c_str(), 1);
  }
  ~TestHome() {
    if (old_) {
      ::setenv("TAPEENGINE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("TAPEENGINE_HOME");
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return path_; }
  std::string store_path() const { return path_ + "/keystore.ini"; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace raidstore
