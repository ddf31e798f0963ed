// Helpers of the tests that run a daemon on a home of their own: RAID device 0 of the home's
// key store made a chosen level over chosen drives, and a small tmpfs for a home that fills up.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"

namespace daemon_testing {

// Makes RAID device 0 of the key store in `home` level `level` over the drives `members`
// ("1,2,3"), writing the default library there first when the store holds none.
inline platform::Status SetRaid0(const std::string& home, uint32_t level,
                                 const std::string& members) {
  platform::KeyStoreFile store(home);
  return store.Update([&](platform::KeyStore& s) {
    if (platform::Status st = raidstore::AddDefaultLibraryIfMissing(s); !st.ok()) return st;
    if (platform::Status st = s.SetValue(raidstore::RaidKeyPath(0), "Members", members); !st.ok()) {
      return st;
    }
    return s.SetValue(raidstore::RaidKeyPath(0), "Level", level);
  });
}

// A tmpfs of `mib` MiB mounted on `dir` for the life of the object (detached at the end).
class Tmpfs {
 public:
  Tmpfs(std::string dir, int mib) : dir_(std::move(dir)) {
    const std::string size = "size=" + std::to_string(mib) + "m,mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // More room, the files kept.
  bool Grow(int mib) {
    const std::string size = "size=" + std::to_string(mib) + "m";
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace daemon_testing
