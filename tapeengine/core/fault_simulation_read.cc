// The fault simulation's read passes: every session the model knows is read back, its streams
// in a random order a block or a batch at a time, through its tape changes, and held against
// what its writer was told: a block read is the block written there (or an error in its place),
// an acknowledged session whose lost members its level tolerates reads whole, and a session its
// writer never ended never reads as ended.
#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "tapeengine/core/fault_simulation_model.h"

namespace tapeengine::testing {
namespace {

std::string Num(uint64_t n) { return std::to_string(n); }
std::string Code(int32_t code) { return std::to_string(code); }

// A read that answers this for a block has passed it: the next read is of the next block.
bool PassesTheBlock(int32_t code) {
  return code == OXL_E_MEDIA_ERROR || code == OXL_E_IO || code == OXL_E_DRIVE_FAILED;
}

constexpr int32_t kMismatch = -1;  // a block read that is not the block written there

// What a stream's reads gave: per block position 0 (the block written there), kMismatch, or
// the error in its place; then how the stream ended.
struct StreamRead {
  std::vector<int32_t> blocks;
  int32_t end = 0;
  bool waiting = false;  // at a tape's end (163), for the next tape set
  bool done = false;
};

}  // namespace

void Simulation::ReadPass(const std::string& why) {
  if (!engine_) return;
  ++report_.readPasses;
  // A stream of its own, so that what the reads draw leaves the operation's the same.
  const std::mt19937_64 operation = rng_;
  rng_.seed(Mix(uint64_t{options_.seed} << 32 ^ uint64_t{op_} << 16 ^ report_.readPasses));
  const std::string where = where_;
  where_.clear();
  Log("read pass (" + why + "), failed drives: " + [&] {
    std::string out;
    for (uint16_t d : failed_) out += (out.empty() ? "" : " ") + Num(d);
    return out.empty() ? std::string("none") : out;
  }());
  std::vector<size_t> order(sessions_.size());
  std::iota(order.begin(), order.end(), 0);
  // Restores come in any order, so the tape sets loaded afterwards differ.
  if (Chance(0.5)) std::shuffle(order.begin(), order.end(), rng_);
  for (size_t i : order) {
    const ModelSession& s = sessions_[i];
    if (s.superseded || s.quarantined || s.end == SessionEnd::kWriting) continue;
    const size_t before = report_.violations.size();
    ReadSession(sessions_[i]);
    sessions_[i].quarantined = report_.violations.size() > before;
    CollectFiredFaults();
    if (report_.violations.size() >= kMostViolations) break;
  }
  where_.clear();
  if (engine_->OpenHandles().empty()) CheckPoolIsFree("after the read pass");
  where_ = where;
  rng_ = operation;
}

void Simulation::ReadSession(ModelSession& s) {
  const SimRaid& raid = raids_[s.raid];
  const std::string session = raid.name + " session " + Num(s.number);
  where_ = session;
  uint64_t readFaulted = 0;
  for (size_t m = 0; m < raid.drives.size(); ++m) {
    if (readFaulted_.count(raid.drives[m]) > 0) readFaulted |= uint64_t{1} << m;
  }
  // What the read may lose besides what the session lost: members failed now, with a read
  // fault armed, or failing while it reads.
  uint64_t lost = s.lost | FailedMembers(s.raid) | readFaulted;
  auto whole = [&] {
    return s.end == SessionEnd::kAcknowledged &&
           static_cast<size_t>(std::popcount(lost)) <= raid.tolerates;
  };
  // The session the reads are held against: `s`, unless s was never acknowledged and vanished
  // whole (a crash before any of it was synced), so that its number names the earlier session
  // of that number again.
  const ModelSession* expect = &s;
  auto why = [&] {
    return "serial " + Num(expect->serial) + ", " + expect->how +
           ", lost members: " + Members(s.raid, lost) + " (it tolerates " + Num(raid.tolerates) +
           ")";
  };

  uint32_t id = 0;
  if (Status st = engine_->CreateHandle(OXL_OPEN_SESSION, "SIM READER", &id); !st.ok()) {
    Violation("CreateHandle answers " + st.ToString());
    return;
  }
  std::shared_ptr<Handle> h = engine_->FindHandle(id);
  const auto streams = static_cast<uint16_t>(s.streams.size());
  std::vector<uint16_t> table(streams);
  std::iota(table.begin(), table.end(), uint16_t{0});
  const char* step = "SelectGroup";
  int32_t code = h->SelectGroup("RGROUP" + Num(raid.number), OXL_ACCESS_READ).code();
  auto then = [&](const char* next, auto call) {
    if (code != OXL_OK) return;
    step = next;
    code = call();
  };
  then("EnumTape", [&] { return h->EnumTape().code(); });
  then("ConnectToTape",
       [&] { return h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(); });
  then("GotoSession", [&] { return h->GotoSession(s.number).code(); });
  uint16_t total = 0;
  then("StartReadSession",
       [&] { return h->StartReadSession(s.number, 1, streams, table.data(), &total).code(); });

  std::vector<StreamRead> reads(streams);
  static thread_local std::vector<uint8_t> want(OXL_BLOCK_SIZE);
  bool tookAny = false;
  static const ModelStream kNoStream;
  auto streamOf = [&](uint16_t st) -> const ModelStream& {
    return st < expect->streams.size() ? expect->streams[st] : kNoStream;
  };
  auto matches = [&](const ModelSession& m, uint16_t st, uint32_t pos, const uint8_t* data,
                     uint32_t length) {
    if (st >= m.streams.size() || pos >= m.streams[st].blocks.size()) return false;
    MakeBlock(want.data(), options_.seed, m.serial, st, pos, m.streams[st].blocks[pos]);
    return length == OXL_BLOCK_SIZE && std::memcmp(data, want.data(), OXL_BLOCK_SIZE) == 0;
  };
  // One block read back: the block written at its position, or a violation naming what it is.
  auto take = [&](uint16_t st, const uint8_t* data, uint32_t length) {
    StreamRead& r = reads[st];
    const auto pos = static_cast<uint32_t>(r.blocks.size());
    ++report_.blocksRead;
    if (matches(*expect, st, pos, data, length)) {
      r.blocks.push_back(OXL_OK);
      tookAny = true;
      return;
    }
    BlockTag tag;
    const bool tagged = ReadTag(data, length, options_.seed, &tag);
    const auto other = std::find_if(sessions_.begin(), sessions_.end(), [&](const ModelSession& o) {
      return tagged && o.serial == tag.serial;
    });
    const bool sameNumber =
        other != sessions_.end() && other->raid == s.raid && other->number == s.number;
    if (!tookAny && s.end != SessionEnd::kAcknowledged && sameNumber &&
        matches(*other, st, pos, data, length)) {
      expect = &*other;
      Log("session " + Num(s.number) + " reads as its earlier session serial " +
          Num(other->serial) + ": serial " + Num(s.serial) + " left nothing");
      r.blocks.push_back(OXL_OK);
      tookAny = true;
      return;
    }
    const ModelStream& ms = streamOf(st);
    std::string what = "a block of " + Num(length) + " bytes";
    if (tagged) {
      what += " that holds serial " + Num(tag.serial) + " stream " + Num(tag.stream) + " block " +
              Num(tag.block);
      if (tag.serial == expect->serial && tag.stream == st && tag.block == pos) {
        what += " with other bytes";
      } else if (other != sessions_.end() && tag.serial != expect->serial) {
        what += sameNumber
                    ? ", of another session of the same number"
                    : ", of session " + Num(other->number) + " of " + raids_[other->raid].name;
      }
    } else {
      what += " that is no block of this run";
    }
    if (std::count(r.blocks.begin(), r.blocks.end(), kMismatch) == 0) {
      where_ = session + " stream " + Num(st) + " block " + Num(pos);
      Violation("invariant 1: the read answers " + what + " (" + Num(ms.blocks.size()) +
                " were written to the stream; " + why() + ")");
      where_ = session;
    }
    r.blocks.push_back(kMismatch);
    if (pos >= ms.blocks.size()) {  // it would go on for ever
      r.end = kMismatch;
      r.done = true;
    }
  };
  auto answer = [&](uint16_t st, int32_t result) {
    StreamRead& r = reads[st];
    if (result == OXL_E_CONTINUATION_BLOCK) {
      r.waiting = true;
    } else if (PassesTheBlock(result) && r.blocks.size() <= streamOf(st).blocks.size()) {
      r.blocks.push_back(result);
    } else {
      r.end = result;
      r.done = true;
    }
  };

  if (code != OXL_OK) {
    for (StreamRead& r : reads) {
      r.end = code;
      r.done = true;
    }
  }
  uint32_t indexes[64];
  uint32_t lengths[64];
  BlockPool& pool = engine_->pool();
  while (code == OXL_OK) {
    std::vector<uint16_t> active;
    bool waiting = false;
    for (uint16_t st = 0; st < streams; ++st) {
      if (!reads[st].done && !reads[st].waiting) active.push_back(st);
      waiting = waiting || (!reads[st].done && reads[st].waiting);
    }
    if (active.empty() && !waiting) break;
    if (active.empty()) {
      // Every stream is at the tape set's end: the next tapes of the session.
      step = "CloseSession";
      code = h->CloseSession().code();
      then("DisconnectTape", [&] { return h->DisconnectTape().code(); });
      then("EnumTape of the next tape set", [&] { return h->EnumTape().code(); });
      then("ConnectToTape of the next tape set",
           [&] { return h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(); });
      then("ContinueSession", [&] { return h->ContinueSession(s.number).code(); });
      for (StreamRead& r : reads) {
        if (r.done) continue;
        r.waiting = false;
        if (code != OXL_OK) {
          r.end = code;
          r.done = true;
        }
      }
      continue;
    }
    if (Chance(0.01)) {
      const size_t m = Pick(raid.drives.size());
      if (failed_.count(raid.drives[m]) == 0) {
        FailDrive(raid.drives[m], true);
        lost |= uint64_t{1} << m;
      }
    }
    const uint16_t st = active[Pick(active.size())];
    if (Chance(0.3)) {
      const auto max = static_cast<uint32_t>(1 + Pick(48));
      uint32_t count = 0, start = 0, generation = 0;
      const Status got = h->ReadBlocks(st, max, indexes, lengths, &count, &start, &generation);
      for (uint32_t i = 0; i < count; ++i) {
        if (!reads[st].done) take(st, pool.Data(indexes[i]), lengths[i]);
        (void)h->ReleaseBuffer(pool.Data(indexes[i]));
      }
      if (!got.ok() && !reads[st].done) answer(st, got.code());
      if (got.ok() && count == 0) {
        Violation("ReadBlocks of stream " + Num(st) + " answers 0 with no block");
        reads[st].done = true;
      }
    } else {
      void* buffer = nullptr;
      uint32_t length = 0;
      const Status got = h->ReadBlock(&buffer, &length, st);
      if (got.ok()) {
        take(st, static_cast<const uint8_t*>(buffer), length);
        (void)h->ReleaseBuffer(buffer);
      } else {
        answer(st, got.code());
      }
    }
  }
  (void)h->EndSession();
  h.reset();
  if (Status st = engine_->CloseHandle(id); !st.ok()) {
    Violation("CloseHandle of the reader answers " + st.ToString());
  }

  // How it read, in one line for the log.
  std::string outcome;
  for (uint16_t st = 0; st < streams; ++st) {
    const StreamRead& r = reads[st];
    const auto good = std::count(r.blocks.begin(), r.blocks.end(), OXL_OK);
    outcome += (st == 0 ? "" : ", ") + Num(static_cast<uint64_t>(good));
    if (good != static_cast<long>(r.blocks.size())) {
      outcome += "(+" + Num(r.blocks.size() - static_cast<uint64_t>(good)) + " errors)";
    }
    outcome += " then " + Code(r.end);
  }
  if (code != OXL_OK) outcome += "; " + std::string(step) + " answers " + Code(code);
  Log(std::string(whole() ? "reads (must be whole): " : "reads: ") + outcome + "; " + why());

  std::string wrongs;
  for (uint16_t st = 0; st < streams && whole(); ++st) {
    const StreamRead& r = reads[st];
    const ModelStream& ms = s.streams[st];
    std::string wrong;
    for (uint32_t b = 0; b < ms.acknowledged && wrong.empty(); ++b) {
      if (b >= r.blocks.size()) {
        wrong = "it ends after " + Num(b) + " of " + Num(ms.acknowledged) + " blocks with " +
                Code(r.end);
      } else if (r.blocks[b] != OXL_OK) {
        wrong = "block " + Num(b) + " answers " + Code(r.blocks[b]);
      }
    }
    if (wrong.empty() && r.end != OXL_E_END_OF_STREAM) {
      wrong = "it ends with " + Code(r.end) + " instead of " + Code(OXL_E_END_OF_STREAM);
    }
    if (!wrong.empty())
      wrongs += (wrongs.empty() ? "stream " : "; stream ") + Num(st) + ": " + wrong;
  }
  if (!wrongs.empty()) {
    if (code != OXL_OK) wrongs += " (" + std::string(step) + " answers " + Code(code) + ")";
    Violation("invariant 2: an acknowledged session does not read whole: " + wrongs + " (" + why() +
              ")");
  }
  if (expect->end == SessionEnd::kNeverEnded) {
    for (uint16_t st = 0; st < streams; ++st) {
      if (reads[st].end != OXL_E_END_OF_STREAM) continue;
      where_ = session + " stream " + Num(st);
      Violation(
          "invariant 3: a session that was never ended reads as ended: the stream ends with " +
          Code(OXL_E_END_OF_STREAM) + " after " + Num(reads[st].blocks.size()) + " blocks (" +
          why() + ")");
      break;
    }
  }
  where_ = session;
}

}  // namespace tapeengine::testing
