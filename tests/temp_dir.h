// Test helper: a fresh temporary directory made the working directory for the life of the
// object, then removed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The working directory belongs to the whole process, so objects of this type must be nested, not
// overlapped.
class TempWorkingDir {
 public:
  TempWorkingDir() {
    char pattern[] = "/tmp/trt-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern is a writable array and is
    // copied only afterwards.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TempWorkingDir() {
    std::error_code ignored;
    // Leaves the directory before deleting it; the error_code overloads keep the destructor from
    // throwing.
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  TempWorkingDir(const TempWorkingDir&) = delete;
  TempWorkingDir& operator=(const TempWorkingDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  static std::string ReadFile(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_, old_;
};
