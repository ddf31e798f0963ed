// Helpers of the remote tape server's tests: a temporary directory, removed at the end; records
// of bytes no other record repeats, and a source of bytes that hands them out.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "rmtserver/record_blocks.h"

namespace rmtserver::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rmt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The bytes of record `n`: a pattern no other record repeats.
inline std::vector<uint8_t> RecordBytes(uint32_t n, uint32_t length) {
  std::vector<uint8_t> r(length);
  uint32_t x = n * 2654435761u + 12345;
  for (auto& b : r) {
    x = x * 1103515245u + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return r;
}

// Hands out `bytes` from the start, as a client's request would; false past their end.
struct VectorSource : ByteSource {
  const std::vector<uint8_t>* bytes = nullptr;
  size_t at = 0;
  bool Fill(uint8_t* dest, size_t n) override {
    if (at + n > bytes->size()) return false;
    std::memcpy(dest, bytes->data() + at, n);
    at += n;
    return true;
  }
};

}  // namespace rmtserver::testing
