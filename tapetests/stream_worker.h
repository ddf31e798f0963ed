// Stream workers: write or read back the numbered 64 KiB test chunks of one stream, and run a
// batch of them as threads. Safe to run one worker per stream on a shared tape service handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tapeservice/oxl.h"

// A stream is its header chunk ("%d %d": test offset, chunk count) and chunk count - 1 data
// blocks; a data block is zeros except its block text at the stream's test offset.
constexpr uint32_t kChunkBytes = OXL_BLOCK_SIZE;
constexpr uint32_t kTestOffsetRange = 64535;  // offsets 0 to 64,534 leave room for the text
// The 16-bit counters reach block 65,534 at most: 65,536 chunks with the header.
constexpr uint32_t kMaxStreamChunks = 65536;
// Most threads one batch runs (the settings check keeps concurrentStreams within it).
constexpr int kMaxBatchStreams = 20;

// Reader exit codes of our own, beside the tape service's error numbers.
constexpr int32_t kHeaderUnreadable = 65535;  // the header block could not be read
constexpr int32_t kBadStreamHeader = 65534;   // the header holds no usable offset and count
// Batch result when a worker thread could not be started (see RunStreamWorkers).
constexpr int32_t kWorkerNotStarted = -1;

// One stream's worker state. The test owns it and keeps it alive while a worker runs; the
// worker writes only its own context. A counter of 0 means the stream is not started; a
// worker run again on the same context goes on where the counter stands.
struct StreamContext {
  uint32_t streamChunks;     // writer: chunk count to write; reader: count from the header
  uint16_t statusSlot;       // slot of the console status row
  uint16_t streamNumber;     // stream written or read, passed to the block daemons
  uint16_t expectedSession;  // reader: session number expected in the block text
  uint16_t chunksWritten;    // writer: data blocks written so far
  uint16_t chunksRead;       // reader: data blocks read so far
  OXLHandle serviceHandle;   // the test's handle
  uint32_t testOffset;       // where the block text stands in every data block
  bool headerRead;           // reader: read its header, whose count is in streamChunks, since
                             // TakeHeaderChunkCount last looked
};

using StreamWorker = int32_t (*)(StreamContext* context);

// Writes the stream: the header when chunksWritten is 0, then data blocks up to chunk count
// - 1. Returns 0, or the error of OXLGetFreeBuffers / OXLRAIDWriteBlockDaemon (170: tape
// full) after logging it; chunksWritten then stands at the block that failed. A chunk count
// of 0 writes no data block; counts above 65,536 stop at block 65,534.
int32_t WriteTestStream(StreamContext* context);

// Reads the stream back: the header when chunksRead is 0 (its count is left in the context,
// see TakeHeaderChunkCount), then every data block, compared with the text it should hold. A
// mismatch is logged and counted (MismatchedBlocks) and reading goes on. Returns 0,
// kHeaderUnreadable, kBadStreamHeader, or the error of OXLRAIDReadBlockDaemon (163:
// continuation block found, also in place of the header, which then stands on the next tape).
int32_t ReadTestStream(StreamContext* context);

// Runs `routine` on each of `count` contexts, one thread each, waits for all of them and
// returns the first nonzero exit code in slot order (0 if none). When `failedSlot` is given
// it receives that slot (-1 when all ended with 0). At most kMaxBatchStreams contexts: a
// larger batch is refused with a log line and kWorkerNotStarted. If a thread cannot be
// started, no further thread is started, those running are waited for, the failure is
// logged and the result is kWorkerNotStarted (its slot is the failed slot): the caller then
// treats the batch like one that failed, and never returns while a worker still runs.
int32_t RunStreamWorkers(StreamWorker routine, uint16_t count, StreamContext* contexts,
                         int* failedSlot = nullptr);

// For the main thread once the readers of `contexts` ended: stores into
// testConfig.chunkCount the count of the last context in slot order whose header was read
// since the previous call, and clears their headerRead. With none, the setting stays.
void TakeHeaderChunkCount(StreamContext* contexts, uint16_t count);

// Data blocks that did not hold their expected text, counted by every reader of the process.
uint32_t MismatchedBlocks();

// Room for any block text, its NUL included.
constexpr size_t kBlockTextSize = 64;
// Writes "Session - %.3d Stream - %.3d Block - %.6d" and its NUL to `out` (at least
// kBlockTextSize bytes) exactly as printf would, without printf. Returns the length.
size_t FormatBlockText(char* out, int32_t session, int32_t stream, int32_t block);

// A pseudo-random test offset from 0 to 64,534; safe from several threads at once.
uint32_t DrawTestOffset();
