// Stream workers and the batch starter.
#include "tapetests/stream_worker.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

// Progress reaches the status row every this many chunks, and at the end of a stream.
constexpr uint32_t kStatusEvery = 20;

std::atomic<uint32_t> mismatchedBlocks{0};

// Appends `value` with at least `minDigits` digits and a leading '-' when negative: the
// output of printf's "%.Nd".
char* PutDecimal(char* out, int32_t value, int minDigits) {
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int pad = minDigits - n; pad > 0; --pad) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* PutText(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

void ShowProgress(const StreamContext& c, uint32_t chunk) {
  char text[32];
  std::snprintf(text, sizeof text, "%d-%.3d chunks", c.streamNumber, static_cast<int>(chunk));
  ShowStatus(c.statusSlot, text);
}

// The last data block a stream of `chunks` chunks has, plus one: blocks are 0 to chunks - 2.
// A count of 0 has no data block; the 16-bit counter ends the stream at 65,535 blocks.
uint32_t DataBlocksOf(uint32_t chunks) {
  if (chunks == 0) return 0;
  return chunks - 1 < kMaxStreamChunks - 1 ? chunks - 1 : kMaxStreamChunks - 1;
}

// The printable start of a header chunk, for the log line of a header that cannot be used.
void HeaderTextForLog(const uint8_t* chunk, char (&out)[41]) {
  size_t n = 0;
  while (n < sizeof out - 1 && chunk[n] >= 0x20 && chunk[n] < 0x7F) {
    out[n] = static_cast<char>(chunk[n]);
    ++n;
  }
  out[n] = '\0';
}

// Parses "%d %d" from the start of the header chunk; false when it does not hold two numbers
// or they are out of range. Reads at most the first 40 bytes of the chunk.
bool ParseStreamHeader(const uint8_t* chunk, uint32_t* offset, uint32_t* chunks) {
  char text[41];
  std::memcpy(text, chunk, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  long long o = 0, n = 0;
  if (std::sscanf(text, "%lld %lld", &o, &n) != 2) return false;
  if (o < 0 || o >= kTestOffsetRange || n < 0 || n > kMaxStreamChunks) return false;
  *offset = static_cast<uint32_t>(o);
  *chunks = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

size_t FormatBlockText(char* out, int32_t session, int32_t stream, int32_t block) {
  static constexpr char kSession[] = "Session - ";
  static constexpr char kStream[] = " Stream - ";
  static constexpr char kBlock[] = " Block - ";
  char* p = PutText(out, kSession, sizeof kSession - 1);
  p = PutDecimal(p, session, 3);
  p = PutText(p, kStream, sizeof kStream - 1);
  p = PutDecimal(p, stream, 3);
  p = PutText(p, kBlock, sizeof kBlock - 1);
  p = PutDecimal(p, block, 6);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

uint32_t DrawTestOffset() {
  thread_local std::minstd_rand source{std::random_device{}()};
  return static_cast<uint32_t>(source() % kTestOffsetRange);
}

uint32_t MismatchedBlocks() { return mismatchedBlocks.load(std::memory_order_relaxed); }

int32_t WriteTestStream(StreamContext* c) {
  const OXLHandle handle = c->serviceHandle;
  if (c->chunksWritten == 0) c->testOffset = DrawTestOffset();
  LogPrint("Stream %d : Test offset %d", c->streamNumber, static_cast<int>(c->testOffset));

  void* buffer = nullptr;
  uint32_t available = 0;
  if (c->chunksWritten == 0 && OXLGetFreeBuffers(handle, &buffer, 1, &available) == 0) {
    std::snprintf(static_cast<char*>(buffer), kChunkBytes, "%d %d", static_cast<int>(c->testOffset),
                  static_cast<int>(c->streamChunks));
    OXLRAIDWriteBlockDaemon(handle, buffer, c->streamNumber);
  }

  // The loop keeps its counter and settings in locals and stores the counter back on the
  // way out: the contexts of a batch share cache lines, which no worker writes per chunk.
  const int32_t session = testConfig.sessionNumber;  // no test changes it while workers run
  const uint16_t stream = c->streamNumber;
  const uint32_t offset = c->testOffset < kTestOffsetRange ? c->testOffset : 0;
  const uint32_t blocks = DataBlocksOf(c->streamChunks);
  uint16_t written = c->chunksWritten;
  int32_t result = 0;
  while (written < blocks) {
    result = OXLGetFreeBuffers(handle, &buffer, 1, &available);
    if (result != 0) {
      NoteServiceError(result);
      LogPrint("\nOXLGetFreeBuffers Stream %d : Error %d", stream, result);
      break;
    }
    std::memset(buffer, 0, kChunkBytes);
    FormatBlockText(static_cast<char*>(buffer) + offset, session, stream, written);
    result = OXLRAIDWriteBlockDaemon(handle, buffer, stream);
    if (result != 0) {
      NoteServiceError(result);
      LogPrint("OXLRAIDWriteBlockDaemon Stream %d : Error %d", stream, result);
      break;
    }
    if (written % kStatusEvery == 0) ShowProgress(*c, written);
    ++written;
  }
  c->chunksWritten = written;
  if (result != 0) return result;
  ShowProgress(*c, written);
  return 0;
}

int32_t ReadTestStream(StreamContext* c) {
  const OXLHandle handle = c->serviceHandle;
  void* buffer = nullptr;
  uint32_t length = 0;
  if (c->chunksRead == 0) {
    int32_t result = OXLRAIDReadBlockDaemon(handle, &buffer, &length, c->streamNumber);
    if (result != 0) {
      NoteServiceError(result);
      LogPrint("OXLReadBlockDaemon Error: %d", result);
      // A writer whose header met the end of the tape starts the stream again, header and
      // all, on the next tape: the test changes tapes and this reader reads it from there.
      return result == OXL_E_CONTINUATION_BLOCK ? result : kHeaderUnreadable;
    }
    const uint8_t* chunk = static_cast<const uint8_t*>(buffer);
    uint32_t offset = 0, chunks = 0;
    if (!ParseStreamHeader(chunk, &offset, &chunks)) {
      char text[41];
      HeaderTextForLog(chunk, text);
      LogPrint(
          "Stream %d : Stream header [%s] holds no test offset from 0 to %u and chunk "
          "count from 0 to %u, Error %d",
          c->streamNumber, text, kTestOffsetRange - 1, kMaxStreamChunks, kBadStreamHeader);
      OXLReleaseBuffers(handle, buffer, 1);
      return kBadStreamHeader;
    }
    c->testOffset = offset;
    c->streamChunks = chunks;
    c->headerRead = true;
    LogPrint("Stream %d : Test Offset - %d, Chunks to read %d", c->streamNumber,
             static_cast<int>(offset), static_cast<int>(chunks));
    OXLReleaseBuffers(handle, buffer, 1);
  }

  // The header bounded both, so the text never runs past the end of the chunk. As in the
  // writer, the loop writes nothing of the context until it ends.
  const uint16_t stream = c->streamNumber;
  const uint16_t session = c->expectedSession;
  const uint32_t offset = c->testOffset < kTestOffsetRange ? c->testOffset : 0;
  const size_t room = kChunkBytes - offset;
  const uint32_t blocks = DataBlocksOf(c->streamChunks);
  uint16_t read = c->chunksRead;
  int32_t result = 0;
  char expected[kBlockTextSize];
  while (read < blocks) {
    result = OXLRAIDReadBlockDaemon(handle, &buffer, &length, stream);
    if (result != 0) {
      NoteServiceError(result);
      LogPrint("OXLRAIDReadBlockDaemon %d : Error %d Chunks %d", stream, result, read);
      break;
    }
    size_t n = FormatBlockText(expected, session, stream, read);
    const char* text = static_cast<const char*>(buffer) + offset;
    if (n + 1 > room || std::memcmp(text, expected, n + 1) != 0) {
      mismatchedBlocks.fetch_add(1, std::memory_order_relaxed);
      LogPrint("Data Doesn't match, Read Data [%.*s]\n\r                    Expected  [%s]",
               static_cast<int>(strnlen(text, room)), text, expected);
    }
    OXLReleaseBuffers(handle, buffer, 1);
    if (read % kStatusEvery == 0) ShowProgress(*c, read);
    ++read;
  }
  c->chunksRead = read;
  if (result != 0) return result;
  ShowProgress(*c, read);
  return 0;
}

void TakeHeaderChunkCount(StreamContext* contexts, uint16_t count) {
  bool taken = false;
  for (int i = count - 1; i >= 0; --i) {
    if (!contexts[i].headerRead) continue;
    if (!taken) testConfig.chunkCount = static_cast<int32_t>(contexts[i].streamChunks);
    taken = true;
    contexts[i].headerRead = false;
  }
}

int32_t RunStreamWorkers(StreamWorker routine, uint16_t count, StreamContext* contexts,
                         int* failedSlot) {
  if (failedSlot != nullptr) *failedSlot = -1;
  if (count > kMaxBatchStreams) {
    LogPrint("A batch of %d streams is more than the %d one batch runs, Error %d", count,
             kMaxBatchStreams, kWorkerNotStarted);
    if (failedSlot != nullptr) *failedSlot = 0;
    return kWorkerNotStarted;
  }
  std::array<std::thread, kMaxBatchStreams> threads;
  std::array<int32_t, kMaxBatchStreams> results{};
  int started = 0;
  int notStarted = -1;
  for (; started < count; ++started) {
    try {
      threads[started] = std::thread(
          [routine, &results, contexts](int slot) { results[slot] = routine(&contexts[slot]); },
          started);
    } catch (const std::system_error& e) {
      notStarted = started;
      LogPrint("Cannot start the worker of stream %d, Error %d", contexts[started].streamNumber,
               e.code().value());
      break;
    }
  }
  for (int i = 0; i < started; ++i) threads[i].join();

  for (int i = 0; i < started; ++i) {
    if (results[i] != 0) {
      if (failedSlot != nullptr) *failedSlot = i;
      return results[i];
    }
  }
  if (notStarted >= 0) {
    if (failedSlot != nullptr) *failedSlot = notStarted;
    return kWorkerNotStarted;
  }
  return 0;
}
