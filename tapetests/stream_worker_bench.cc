// stream_worker_bench: the per-chunk work of a stream writer (take a buffer, clear it, write
// the block text, hand it over) and of a stream reader (take a block, compare its text, give
// it back) against a bare 64 KiB clear plus the block text made with snprintf. The tape
// service here is a minimal in-memory buffer pool, so the figures are the workers' own cost.
// Prints each figure per chunk and the ratios to the bare clear and text.
//
//   stream_worker_bench [--benchmark_min_time=...]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>

#include <benchmark/benchmark.h>

#include "tapetests/stream_worker.h"
#include "toolbase/run_config.h"

namespace {

constexpr uint32_t kChunksPerStream = 8192;  // data blocks per benchmark iteration
constexpr int kPoolBuffers = 4;

// The pool: a few 64 KiB buffers on a free stack; one thread at a time.
struct Pool {
  alignas(64) uint8_t buffers[kPoolBuffers][kChunkBytes];
  uint8_t* free[kPoolBuffers];
  int freeCount = 0;
  // What the read side delivers.
  uint32_t offset = 0;
  uint32_t chunks = 0;
  bool headerNext = true;
  uint32_t nextBlock = 0;
  uint16_t session = 0;

  void Reset() {
    freeCount = 0;
    for (auto& b : buffers) {
      std::memset(b, 0, kChunkBytes);
      free[freeCount++] = b;
    }
  }
};
Pool* pool = nullptr;

}  // namespace

extern "C" {

int32_t OXLGetFreeBuffers(OXLHandle, void** buffer, uint32_t, uint32_t* available) {
  if (pool->freeCount == 0) return OXL_E_NO_FREE_BUFFER;
  *buffer = pool->free[--pool->freeCount];
  if (available != nullptr) *available = static_cast<uint32_t>(pool->freeCount);
  return 0;
}

int32_t OXLRAIDWriteBlockDaemon(OXLHandle, void* buffer, uint32_t) {
  pool->free[pool->freeCount++] = static_cast<uint8_t*>(buffer);
  return 0;
}

// Hands out a block that holds what the writer put there: the header first, then data
// blocks whose only change from one to the next is their block text.
int32_t OXLRAIDReadBlockDaemon(OXLHandle, void** buffer, uint32_t* length, uint32_t stream) {
  if (pool->freeCount == 0) return OXL_E_NO_FREE_BUFFER;
  uint8_t* b = pool->free[--pool->freeCount];
  if (pool->headerNext) {
    std::memset(b, 0, 64);
    std::snprintf(reinterpret_cast<char*>(b), 64, "%u %u", pool->offset, pool->chunks);
    pool->headerNext = false;
  } else {
    FormatBlockText(reinterpret_cast<char*>(b) + pool->offset, pool->session,
                    static_cast<int32_t>(stream), static_cast<int32_t>(pool->nextBlock++));
  }
  *buffer = b;
  if (length != nullptr) *length = kChunkBytes;
  return 0;
}

int32_t OXLReleaseBuffers(OXLHandle, void* buffer, uint32_t) {
  pool->free[pool->freeCount++] = static_cast<uint8_t*>(buffer);
  return 0;
}

}  // extern "C"

namespace {

void BM_BareClearAndText(benchmark::State& state) {
  pool->Reset();
  uint8_t* b = pool->buffers[0];
  const uint32_t offset = 64534;
  for (auto _ : state) {
    for (uint32_t block = 0; block < kChunksPerStream; ++block) {
      std::memset(b, 0, kChunkBytes);
      std::snprintf(reinterpret_cast<char*>(b) + offset, kBlockTextSize,
                    "Session - %.3d Stream - %.3d Block - %.6d", 1, 1, static_cast<int>(block));
      benchmark::DoNotOptimize(b);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerStream);
}
BENCHMARK(BM_BareClearAndText);

void BM_WriterPerChunk(benchmark::State& state) {
  pool->Reset();
  for (auto _ : state) {
    StreamContext c{};
    c.streamChunks = kChunksPerStream + 1;
    c.streamNumber = 1;
    if (WriteTestStream(&c) != 0) state.SkipWithError("writer failed");
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerStream);
}
BENCHMARK(BM_WriterPerChunk);

void BM_ReaderPerChunk(benchmark::State& state) {
  pool->Reset();
  const uint32_t before = MismatchedBlocks();
  for (auto _ : state) {
    pool->offset = 64534;
    pool->chunks = kChunksPerStream + 1;
    pool->headerNext = true;
    pool->nextBlock = 0;
    StreamContext c{};
    c.streamNumber = 1;
    c.expectedSession = pool->session;
    if (ReadTestStream(&c) != 0) state.SkipWithError("reader failed");
  }
  if (MismatchedBlocks() != before) state.SkipWithError("blocks did not match");
  state.SetItemsProcessed(state.iterations() * kChunksPerStream);
}
BENCHMARK(BM_ReaderPerChunk);

void BM_BlockTextSnprintf(benchmark::State& state) {
  char text[kBlockTextSize];
  int block = 0;
  for (auto _ : state) {
    std::snprintf(text, sizeof text, "Session - %.3d Stream - %.3d Block - %.6d", 1, 1, ++block);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BlockTextSnprintf);

void BM_BlockTextFormatter(benchmark::State& state) {
  char text[kBlockTextSize];
  int block = 0;
  for (auto _ : state) {
    FormatBlockText(text, 1, 1, ++block);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BlockTextFormatter);

// Writes to a stdio stream, so the report reaches the real standard output while the
// workers' log lines go to /dev/null.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(FILE* f) : f_(f) {}

 protected:
  int overflow(int c) override { return c == EOF ? 0 : std::fputc(c, f_); }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), f_));
  }
  int sync() override { return std::fflush(f_); }

 private:
  FILE* f_;
};

// The console report, keeping each benchmark's nanoseconds per chunk.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        nanosPerChunk[run.benchmark_name()] = 1e9 / items->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanosPerChunk;
};

}  // namespace

int main(int argc, char** argv) {
  // The workers log a line per stream: keep those and the log file out of the figures' way.
  char dir[] = "/tmp/stream-worker-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    std::perror("stream_worker_bench: temporary directory");
    return 1;
  }
  std::fflush(stdout);
  const bool color = isatty(STDOUT_FILENO) != 0;
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  int devNull = open("/dev/null", O_WRONLY);
  if (report == nullptr || devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
    std::perror("stream_worker_bench: standard output");
    return 1;
  }
  close(devNull);

  static Pool thePool;
  pool = &thePool;
  testConfig.sessionNumber = 1;
  thePool.session = 1;

  FileBuf buf(report);
  std::ostream out(&buf);
  RatioReporter reporter(color);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  out.flush();

  auto& ns = reporter.nanosPerChunk;
  if (ns.count("BM_BareClearAndText") && ns.count("BM_WriterPerChunk") &&
      ns.count("BM_ReaderPerChunk")) {
    const double bare = ns["BM_BareClearAndText"];
    std::fprintf(report,
                 "\nper chunk: bare clear + snprintf text %.1f ns, writer %.1f ns, reader %.1f ns"
                 "\nratio to bare: writer %.3f, reader %.3f, writer + reader %.3f (bar: 1.2)\n",
                 bare, ns["BM_WriterPerChunk"], ns["BM_ReaderPerChunk"],
                 ns["BM_WriterPerChunk"] / bare, ns["BM_ReaderPerChunk"] / bare,
                 (ns["BM_WriterPerChunk"] + ns["BM_ReaderPerChunk"]) / bare);
  }
  std::fclose(report);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
