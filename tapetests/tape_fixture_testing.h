// Test support for the tape tests: a fixture that runs each test in a fresh working directory
// with a fresh fake tape service, settings and log, and a recorded tape that keeps what the
// writers hand to the fake and gives it back to the readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tapetests/spanning.h"
#include "tapetests/stream_worker.h"
#include "tests/fakes/fake_oxl.h"
#include "tests/run_in_child.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace tapetest {

// What the writers put on the tape, by stream and session: the header text and every data
// block's text and offset, a block written again replacing the earlier one. `streams` holds
// the latest session of each stream. Reads deliver a stream's sessions in the order they were
// written: the header, then the data blocks; a read past the end of one session's stream goes
// on with the next session's header. A continuation block can be placed before any read.
class RecordedTape {
 public:
  struct Block {
    uint32_t offset = 0;
    std::string text;
  };
  struct Stream {
    int32_t session = 0;
    std::string header;
    std::map<int, Block> blocks;  // by the block number in the text
    int headersWritten = 0;
  };

  // Routes the fake's block sink and source to this tape.
  void Install(fakes::FakeOxl& fake) {
    fake.SetBlockSink([this](uint32_t stream, const uint8_t* block) { Write(stream, block); });
    fake.SetBlockSource([this](uint32_t stream, uint8_t* block) { return Read(stream, block); });
  }

  // The read of position `position` of `stream` (0 the header, n + 1 data block n) finds the
  // continuation block once. `rewind`: the stream then starts again at its header.
  void ContinuationAt(uint32_t stream, size_t position, bool rewind) {
    continuations_[stream].push_back({position, rewind});
  }
  // Data block `block` of `stream` reads back with its last character changed.
  void Corrupt(uint32_t stream, int block) { corrupt_.insert({stream, block}); }

  std::map<uint32_t, Stream> streams;
  int dirtyBlocks = 0;  // data blocks with a nonzero byte outside their text

 private:
  struct ReadCursor {
    size_t session = 0;  // index into the stream's sessions: earlier ones, then the latest
    size_t pos = 0;
  };

  // Writers run while no test changes the session number.
  void Write(uint32_t stream, const uint8_t* block) {
    const int32_t session = testConfig.sessionNumber;
    auto latest = streams.find(stream);
    if (latest != streams.end() && latest->second.session != session) {
      earlier_[stream].push_back(std::move(latest->second));
      latest->second = Stream{};
    }
    Stream& s = streams[stream];
    s.session = session;
    if (block[0] >= '0' && block[0] <= '9') {
      const char* text = reinterpret_cast<const char*>(block);
      s.header = std::string(text, strnlen(text, 64));
      ++s.headersWritten;
      return;
    }
    uint32_t offset = 0;
    while (offset < kChunkBytes && block[offset] == 0) ++offset;
    if (offset == kChunkBytes) return;
    const char* text = reinterpret_cast<const char*>(block) + offset;
    size_t n = strnlen(text, kChunkBytes - offset);
    for (size_t i = offset + n; i < kChunkBytes; ++i) {
      if (block[i] != 0) {
        ++dirtyBlocks;
        break;
      }
    }
    int number = -1;
    std::string copy(text, n);
    const char* at = std::strstr(copy.c_str(), "Block - ");
    if (at != nullptr) number = std::atoi(at + 8);
    s.blocks[number] = Block{offset, copy};
  }

  const Stream* SessionOf(uint32_t stream, size_t index) const {
    auto e = earlier_.find(stream);
    size_t earlier = e == earlier_.end() ? 0 : e->second.size();
    if (index < earlier) return &e->second[index];
    auto s = streams.find(stream);
    if (index == earlier && s != streams.end()) return &s->second;
    return nullptr;
  }

  int32_t Read(uint32_t stream, uint8_t* block) {
    ReadCursor& cursor = reads_[stream];
    auto& marks = continuations_[stream];
    for (auto m = marks.begin(); m != marks.end(); ++m) {
      if (m->first == cursor.pos) {
        if (m->second) cursor.pos = 0;
        marks.erase(m);
        return OXL_E_CONTINUATION_BLOCK;
      }
    }
    const Stream* s = SessionOf(stream, cursor.session);
    if (s == nullptr) return OXL_E_NO_SUCH_STREAM;
    if (cursor.pos > s->blocks.size() && SessionOf(stream, cursor.session + 1) != nullptr) {
      s = SessionOf(stream, ++cursor.session);
      cursor.pos = 0;
    }
    if (cursor.pos == 0) {
      std::memcpy(block, s->header.c_str(), s->header.size() + 1);
      ++cursor.pos;
      return 0;
    }
    int number = static_cast<int>(cursor.pos - 1);
    auto b = s->blocks.find(number);
    if (b == s->blocks.end()) return OXL_E_END_OF_STREAM;
    std::memcpy(block + b->second.offset, b->second.text.c_str(), b->second.text.size() + 1);
    if (corrupt_.count({stream, number}) != 0) {
      block[b->second.offset + b->second.text.size() - 1] ^= 1;
    }
    ++cursor.pos;
    return 0;
  }

  std::map<uint32_t, std::vector<Stream>> earlier_;
  std::map<uint32_t, ReadCursor> reads_;
  std::map<uint32_t, std::vector<std::pair<size_t, bool>>> continuations_;
  std::set<std::pair<uint32_t, int>> corrupt_;
};

// Each test: a fresh working directory, fake, settings (group RGROUP0) and log; standard
// output captured; the tape change console answering at once.
class TapeTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_.Reset();
    ResetTestConfig();
    std::snprintf(testConfig.groupName, sizeof testConfig.groupName, "RGROUP0");
    LogInit();
    keysRead = 0;
    retryWaits = 0;
    giveUpAfterWaits = -1;
    SetSpanConsole(&kConsole);
    testing::internal::CaptureStdout();
    capturing_ = true;
  }
  void TearDown() override {
    // Failure messages went to the captured output: show them.
    std::string out = capturing_ ? testing::internal::GetCapturedStdout() : "";
    if (HasFailure()) std::fprintf(stderr, "%s", out.c_str());
    SetSpanConsole(nullptr);
  }

  // Everything printed since SetUp (ends the capture).
  std::string Console() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }

  // The lines of the log file, without their CR LF.
  static std::vector<std::string> LogLines() {
    std::string text = TempWorkingDir::ReadFile(LogFileName());
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // Log lines that begin with `prefix`.
  static std::vector<std::string> LogLinesStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : LogLines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Calls of the fake other than the block calls.
  std::vector<std::string> SessionCalls() const {
    std::vector<std::string> out;
    for (const auto& c : fake_.Calls()) {
      if (c.rfind("OXLGetFreeBuffers", 0) == 0 || c.rfind("OXLRAIDWriteBlockDaemon", 0) == 0 ||
          c.rfind("OXLRAIDReadBlockDaemon", 0) == 0 || c.rfind("OXLReleaseBuffers", 0) == 0) {
        continue;
      }
      out.push_back(c);
    }
    return out;
  }

  static inline int keysRead = 0;
  static inline int retryWaits = 0;
  static inline int giveUpAfterWaits = -1;  // the retry wait gives up at this wait (-1 never)
  static int Key() { return ++keysRead, 'x'; }
  static bool RetryWait() { return ++retryWaits != giveUpAfterWaits; }
  static inline const SpanConsole kConsole = {Key, RetryWait};

  fakes::FakeOxl& fake_ = fakes::FakeOxl::Get();
  TempWorkingDir dir_;
  bool capturing_ = false;
};

}  // namespace tapetest
