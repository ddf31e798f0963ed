// Scripted fake of the RAID setup library, linked into the tools' unit tests in place of
// libostrane.so: scripted results and out values, and a record of every call with its
// arguments. Safe for calls from many threads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "raidsetup/ostrane.h"

namespace fakes {

struct OstraneScript {
  uint16_t deviceCount = 0;                   // OstraneGetDeviceCount
  std::vector<OstraneDeviceInfo> devices;     // OstraneGetDeviceInfo by index
  uint16_t raidCount = 0;                     // OstraneGetRaidCount
  std::map<uint16_t, OstraneRaidInfo> raids;  // OstraneGetRaidInfo; others fail
  std::deque<uint16_t> createdRaids;          // OstraneCreateRaid takes these first,
  uint16_t nextRaid = 0;                      // then nextRaid++
};

class FakeOstrane {
 public:
  static FakeOstrane& Get();
  void Reset();

  // Queued results first, then the default of the operation (0 unless set).
  void SetResult(const std::string& op, uint16_t result);
  void QueueResults(const std::string& op, std::vector<uint16_t> results);
  OstraneScript& script() { return script_; }

  std::vector<std::string> Calls() const;

  // Used by the C functions.
  uint16_t Call(const std::string& op, const std::string& args);
  std::mutex& mu() { return mu_; }

 private:
  FakeOstrane() = default;

  mutable std::mutex mu_;
  OstraneScript script_;
  std::map<std::string, std::deque<uint16_t>> queued_;
  std::map<std::string, uint16_t> defaults_;
  std::vector<std::string> calls_;
};

}  // namespace fakes
