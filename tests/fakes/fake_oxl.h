// Scripted fake of the tape service library, linked into the tools' unit tests in place of
// liboxl.so. A test scripts the result of any operation and the values it writes out, runs
// the code under test, then asserts on the record of calls. Safe for calls from many threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tapeservice/oxl.h"

namespace fakes {

// Values the fake writes through out parameters. Tests set them before the run.
struct OxlScript {
  OXLHandle handle = 7;  // written by OXLCreateHandle
  ServiceVersionRecord version{};
  uint16_t deviceCount = 0;  // OXLGetDeviceCount; OXLGetDeviceInfo fails past `devices`
  std::vector<ServiceDeviceRecord> devices;
  std::deque<int32_t> newSessions;  // OXLGotoNewSession takes these first, then nextSession++
  int32_t nextSession = 1;
  uint16_t firstStream = 0;         // OXLStartSession
  std::deque<uint16_t> newStreams;  // OXLRAIDGotoNewStream takes these first, then nextStream++
  uint16_t nextStream = 1;
  uint16_t totalStreams = 0;        // OXLStartReadSession
  uint16_t groupType = 1;           // OXLGetGroupType
  uint16_t raidCount = 0, raidMaximum = 0;  // OXLRAIDGetDeviceCount
  OXLRAIDInfo raidInfo{};
  OXLRAIDTapeInfo tapeInfo{};
  uint16_t buildDevice = 0, rebuildDevice = 0;  // OXLRAIDRebuild
  std::vector<OXLDeviceResult> deviceResults;   // copied into every result list
};

// What OXLRAIDReadBlockDaemon delivers: fill `block` (65,536 bytes, zeroed) for `stream` and
// return 0, or return an error number (the block is then not handed out).
using BlockSource = std::function<int32_t(uint32_t stream, uint8_t* block)>;
// Called with every block handed to OXLRAIDWriteBlockDaemon (before its scripted result).
using BlockSink = std::function<void(uint32_t stream, const uint8_t* block)>;

class FakeOxl {
 public:
  // The fake that the C functions reach. Reset() between tests.
  static FakeOxl& Get();
  void Reset();

  // Scripted results. Queued results are used first, call by call; then the default of the
  // operation (0 unless set).
  void SetResult(const std::string& op, int32_t result);
  void QueueResults(const std::string& op, std::vector<int32_t> results);

  OxlScript& script() { return script_; }
  void SetBlockSource(BlockSource source);
  void SetBlockSink(BlockSink sink);
  // Block calls (OXLGetFreeBuffers, the two block daemons, OXLReleaseBuffers) are recorded
  // unless switched off, for tests that move many blocks.
  void RecordBlockCalls(bool on);

  std::vector<std::string> Calls() const;
  std::vector<std::string> CallsNamed(const std::string& op) const;
  std::vector<OXLHandleParams> HandleParams() const;
  std::vector<OXLFormatParams> FormatParams() const;
  // Buffers handed out and not yet taken back or written.
  int BuffersOutstanding() const;

  // Used by the C functions.
  int32_t Call(const std::string& op, const std::string& args, bool blockCall = false);
  std::mutex& mu() { return mu_; }
  void RecordHandleParams(const OXLHandleParams& p);
  void RecordFormatParams(const OXLFormatParams& p);
  int32_t TakeBuffer(void** buffer);
  int32_t GiveBack(void* buffer);
  int32_t ReadBlock(uint32_t stream, void** buffer);
  void WriteBlock(uint32_t stream, const void* buffer);

 private:
  FakeOxl();
  int32_t NextResult(const std::string& op);  // mu_ held

  mutable std::mutex mu_;
  OxlScript script_;
  std::map<std::string, std::deque<int32_t>> queued_;
  std::map<std::string, int32_t> defaults_;
  std::vector<std::string> calls_;
  std::vector<OXLHandleParams> handleParams_;
  std::vector<OXLFormatParams> formatParams_;
  bool recordBlocks_ = true;
  BlockSource source_;
  BlockSink sink_;
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  std::vector<uint8_t*> free_;
  std::map<uint8_t*, bool> out_;
};

}  // namespace fakes
