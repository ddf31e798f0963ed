// parity_bench [GIB [MEMBERS [PARITY]]]: the CPU time the parity of full stripe rows takes per
// GiB of data blocks (default 4 GiB of rows of MEMBERS = 3 members, PARITY = 1 unit: RAID 5),
// as ParityRows computes it: the parity library over 64 KiB units, and the row map's CRC. Prints
// seconds of this thread's CPU per GiB of data; the benchmark script sets it beside the
// daemon's CPU per GiB of block writes.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tapeengine/core/checksum.h"
#include "tapeengine/core/parity_codec.h"
#include "tapeengine/core/parity_rows.h"

namespace {

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tapeengine;
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const size_t members = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 3;
  const size_t parity = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 1;
  if (gib <= 0 || parity < 1 || parity > 2 || members < parity + 2 ||
      members - parity > kMaxParityData) {
    std::fprintf(stderr, "usage: %s [GIB [MEMBERS [PARITY (1 or 2)]]]\n", argv[0]);
    return 2;
  }
  const size_t k = members - parity;
  const size_t unit = OXL_BLOCK_SIZE;
  std::vector<std::unique_ptr<ParityBuffer>> buffers;
  std::vector<uint8_t*> data;
  for (size_t j = 0; j < k + parity; ++j) {
    buffers.push_back(std::make_unique<ParityBuffer>(kMaxPayload));
    for (size_t i = 0; i < unit; ++i) buffers.back()->data()[i] = static_cast<uint8_t>(i * 31 + j);
    data.push_back(buffers.back()->data());
  }
  const uint64_t rows = static_cast<uint64_t>(gib * 1073741824.0 / static_cast<double>(k * unit));
  RowSlot map[kMaxRowSlots] = {};
  uint32_t sink = 0;
  const double start = ThreadCpu();
  for (uint64_t r = 0; r < rows; ++r) {
    data[0][r % unit] ^= 1;  // the rows differ
    EncodeParity(k, unit, data.data(), data[k], parity > 1 ? data[k + 1] : nullptr);
    map[0].blockIndex = static_cast<uint32_t>(r);
    const uint32_t crc = Crc32c(0, map, k * sizeof(RowSlot));
    for (size_t u = 0; u < parity; ++u) {
      std::memcpy(data[k + u] + unit, map, k * sizeof(RowSlot));
      sink ^= crc ^ BlockChecksum(data[k + u], unit + k * sizeof(RowSlot) + 4);
    }
  }
  const double cpu = ThreadCpu() - start;
  const double done = static_cast<double>(rows * k * unit) / 1073741824.0;
  std::printf(
      "parity of %zu+%zu rows: %.3f GiB of data blocks, %.3f s cpu, %.3f s cpu per GiB"
      " (%08x)\n",
      k, parity, done, cpu, cpu / done, sink);
  return 0;
}
