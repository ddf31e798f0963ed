// The fake RAID setup library: its state and the C functions it answers.
#include "tests/fakes/fake_ostrane.h"

#include <cstring>

namespace fakes {

// The instance is never deleted, so calls made late in process exit, such as from static
// destructors, still find it alive.
FakeOstrane& FakeOstrane::Get() {
  static FakeOstrane* fake = new FakeOstrane();
  return *fake;
}

// Drops the recorded calls as well as the scripted answers; afterwards every operation answers 0
// until a result is set again.
void FakeOstrane::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = OstraneScript{};
  queued_.clear();
  defaults_.clear();
  calls_.clear();
}

void FakeOstrane::SetResult(const std::string& op, uint16_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  defaults_[op] = result;
}

// Appends to what is already queued. Queued results are used up before the default: after
// SetResult(op, 5) and QueueResults(op, {0, 7}), calls of op answer 0, 7, 5, 5.
void FakeOstrane::QueueResults(const std::string& op, std::vector<uint16_t> results) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = queued_[op];
  q.insert(q.end(), results.begin(), results.end());
}

std::vector<std::string> FakeOstrane::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Takes the lock itself and releases it on return, so the C functions lock the script only after
// this call.
uint16_t FakeOstrane::Call(const std::string& op, const std::string& args) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before the result is chosen, so calls that answer a failure are listed too, as in
  // "OstraneAssignDevice 0 2 1".
  calls_.push_back(args.empty() ? op : op + " " + args);
  auto q = queued_.find(op);
  // A used-up queue stays in the map, so it must be checked for being empty before front().
  if (q != queued_.end() && !q->second.empty()) {
    uint16_t r = q->second.front();
    q->second.pop_front();
    return r;
  }
  auto d = defaults_.find(op);
  return d == defaults_.end() ? 0 : d->second;
}

}  // namespace fakes

using fakes::FakeOstrane;

namespace {
std::string Num(uint64_t v) { return std::to_string(v); }
}  // namespace

extern "C" {

uint16_t OstraneInitialize(void) { return FakeOstrane::Get().Call("OstraneInitialize", ""); }

uint16_t OstraneGetDeviceCount(uint16_t* count) {
  FakeOstrane& f = FakeOstrane::Get();
  uint16_t r = f.Call("OstraneGetDeviceCount", "");
  // On a failure the caller's count is left untouched.
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *count = f.script().deviceCount;
  }
  return r;
}

uint16_t OstraneGetDeviceInfo(uint32_t index, OstraneDeviceInfo* info) {
  FakeOstrane& f = FakeOstrane::Get();
  uint16_t r = f.Call("OstraneGetDeviceInfo", Num(index));
  if (r != 0) return r;
  std::lock_guard<std::mutex> lock(f.mu());
  // A scripted failure has already returned above; with two devices, index 2 ends here.
  if (index >= f.script().devices.size()) return OSTRANE_E_NO_SUCH_INDEX;
  *info = f.script().devices[index];
  return 0;
}

uint16_t OstraneGetRaidCount(uint16_t* count) {
  FakeOstrane& f = FakeOstrane::Get();
  uint16_t r = f.Call("OstraneGetRaidCount", "");
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *count = f.script().raidCount;
  }
  return r;
}

uint16_t OstraneGetRaidInfo(uint32_t raid, OstraneRaidInfo* info) {
  FakeOstrane& f = FakeOstrane::Get();
  uint16_t r = f.Call("OstraneGetRaidInfo", Num(raid));
  if (r != 0) return r;
  std::lock_guard<std::mutex> lock(f.mu());
  auto it = f.script().raids.find(static_cast<uint16_t>(raid));
  if (it == f.script().raids.end()) return OSTRANE_E_NO_SUCH_RAID;
  *info = it->second;
  return 0;
}

// Only records the call and picks its result: the scripted RAIDs stay as they are, so
// OstraneGetRaidInfo does not show the assignment.
uint16_t OstraneAssignDevice(uint32_t raid, uint32_t device, uint32_t check) {
  return FakeOstrane::Get().Call("OstraneAssignDevice",
                                 Num(raid) + " " + Num(device) + " " + Num(check));
}

uint16_t OstraneRemoveDevice(uint32_t raid, uint32_t device) {
  return FakeOstrane::Get().Call("OstraneRemoveDevice", Num(raid) + " " + Num(device));
}

uint16_t OstraneCreateRaid(uint32_t level, uint32_t linkPosition, uint16_t* raid) {
  FakeOstrane& f = FakeOstrane::Get();
  uint16_t r = f.Call("OstraneCreateRaid", Num(level) + " " + Num(linkPosition));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    // Listed numbers go first, then the counter: with createdRaids {4, 9} and nextRaid 2,
    // successful calls give 4, 9, 2, 3. A failed call uses up no number.
    auto& q = f.script().createdRaids;
    if (!q.empty()) {
      *raid = q.front();
      q.pop_front();
    } else {
      *raid = f.script().nextRaid++;
    }
  }
  return r;
}

uint16_t OstraneRemoveRaid(uint32_t raid) {
  return FakeOstrane::Get().Call("OstraneRemoveRaid", Num(raid));
}

uint16_t OstraneSetRaidLevel(uint32_t raid, uint32_t level) {
  return FakeOstrane::Get().Call("OstraneSetRaidLevel", Num(raid) + " " + Num(level));
}

uint16_t OstraneSetLinkPosition(uint32_t raid, uint32_t linkPosition) {
  return FakeOstrane::Get().Call("OstraneSetLinkPosition", Num(raid) + " " + Num(linkPosition));
}

}  // extern "C"
