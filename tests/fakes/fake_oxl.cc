// The fake tape service: the state behind the C functions of fake_oxl_api.cc.
#include "tests/fakes/fake_oxl.h"

#include <cstring>

namespace fakes {

namespace {
// A 65th buffer asked for while 64 are out gets OXL_E_NO_FREE_BUFFER.
constexpr int kPoolBuffers = 64;
}

FakeOxl& FakeOxl::Get() {
  static FakeOxl* fake = new FakeOxl();  // never destroyed: workers may outlive main's exit
  return *fake;
}

FakeOxl::FakeOxl() {
  for (int i = 0; i < kPoolBuffers; ++i) {
    pool_.push_back(std::make_unique<uint8_t[]>(OXL_BLOCK_SIZE));
  }
  Reset();
}

// Puts every pool buffer back on the free list, even one a test never returned, while the memory
// itself stays. A buffer pointer from before the reset must not be used after it, because the same
// buffer can be handed out again.
void FakeOxl::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = OxlScript{};
  queued_.clear();
  defaults_.clear();
  calls_.clear();
  handleParams_.clear();
  formatParams_.clear();
  recordBlocks_ = true;
  source_ = nullptr;
  sink_ = nullptr;
  free_.clear();
  out_.clear();
  for (auto& b : pool_) free_.push_back(b.get());
}

void FakeOxl::SetResult(const std::string& op, int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  defaults_[op] = result;
}

// Appends, so a second call for the same operation extends its queue.
void FakeOxl::QueueResults(const std::string& op, std::vector<int32_t> results) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = queued_[op];
  q.insert(q.end(), results.begin(), results.end());
}

void FakeOxl::SetBlockSource(BlockSource source) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = std::move(source);
}

void FakeOxl::SetBlockSink(BlockSink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

void FakeOxl::RecordBlockCalls(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recordBlocks_ = on;
}

std::vector<std::string> FakeOxl::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FakeOxl::CallsNamed(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    // The space after the name keeps longer names out: "OXLRAIDRebuild" matches "OXLRAIDRebuild 0"
    // but not "OXLRAIDRebuildMedia 0 1 2".
    if (c == op || c.rfind(op + " ", 0) == 0) out.push_back(c);
  }
  return out;
}

std::vector<OXLHandleParams> FakeOxl::HandleParams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handleParams_;
}

std::vector<OXLFormatParams> FakeOxl::FormatParams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return formatParams_;
}

int FakeOxl::BuffersOutstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(out_.size());
}

// Takes no lock itself because Call already holds mu_, and a std::mutex cannot be locked twice by
// one thread. A used-up queue stays in the map, hence the test for empty.
int32_t FakeOxl::NextResult(const std::string& op) {
  auto q = queued_.find(op);
  if (q != queued_.end() && !q->second.empty()) {
    int32_t r = q->second.front();
    q->second.pop_front();
    return r;
  }
  auto d = defaults_.find(op);
  return d == defaults_.end() ? 0 : d->second;
}

// Recording and choosing the result happen under one lock, so with many threads the order of the
// record is also the order in which queued results were used.
int32_t FakeOxl::Call(const std::string& op, const std::string& args, bool blockCall) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!blockCall || recordBlocks_) calls_.push_back(args.empty() ? op : op + " " + args);
  return NextResult(op);
}

void FakeOxl::RecordHandleParams(const OXLHandleParams& p) {
  std::lock_guard<std::mutex> lock(mu_);
  handleParams_.push_back(p);
}

void FakeOxl::RecordFormatParams(const OXLFormatParams& p) {
  std::lock_guard<std::mutex> lock(mu_);
  formatParams_.push_back(p);
}

int32_t FakeOxl::TakeBuffer(void** buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.empty()) return OXL_E_NO_FREE_BUFFER;
  uint8_t* b = free_.back();
  free_.pop_back();
  out_[b] = true;
  *buffer = b;
  return 0;
}

// Accepts just the pointers listed in out_, so a buffer returned twice or never handed out is
// refused and cannot enter the free list a second time.
int32_t FakeOxl::GiveBack(void* buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = out_.find(static_cast<uint8_t*>(buffer));
  if (it == out_.end()) return OXL_E_BAD_BUFFER;
  out_.erase(it);
  free_.push_back(static_cast<uint8_t*>(buffer));
  return 0;
}

// The source runs with mu_ held, so it must not call back into the fake. The buffer leaves the
// free list after the source has succeeded, so a source error needs no undoing.
int32_t FakeOxl::ReadBlock(uint32_t stream, void** buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!source_) return OXL_E_END_OF_DATA;
  if (free_.empty()) return OXL_E_NO_FREE_BUFFER;
  uint8_t* b = free_.back();
  std::memset(b, 0, OXL_BLOCK_SIZE);
  int32_t r = source_(stream, b);
  if (r != 0) return r;
  free_.pop_back();
  out_[b] = true;
  *buffer = b;
  return 0;
}

// The sink also runs under mu_: its calls never overlap, and it must not call the fake.
void FakeOxl::WriteBlock(uint32_t stream, const void* buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) sink_(stream, static_cast<const uint8_t*>(buffer));
}

}  // namespace fakes
