// engine_bench DIR [MIB [ROUNDS [cached]]]: writes MIB MiB (default 1024) of 64 KiB blocks through
// the engine into a cartridge under DIR and reads them back, then has fio write and read the same
// number of bytes in a file under DIR, and prints both bandwidths and their ratio. Both sides sync
// at the end of writing and read with the file's pages dropped from the cache first (as fio's
// invalidate does), so both measure the same filesystem and disk; with "cached" both read
// from the page cache instead.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tapeengine/core/engine.h"
#include "tapeengine/core/handle.h"

namespace {

bool g_cached = false;  // read from the page cache instead of the disk

using tapeengine::Engine;
using tapeengine::Handle;
using tapeengine::Status;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what, const Status& s) {
  std::fprintf(stderr, "engine_bench: %s failed: %s\n", what.c_str(), s.ToString().c_str());
  std::exit(1);
}

void Check(const std::string& what, const Status& s) {
  if (!s.ok()) Die(what, s);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void DropCache(const std::string& path) {
  if (g_cached) return;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Runs fio and returns its bandwidth in bytes per second from the JSON report.
double Fio(const std::string& file, const char* rw, uint64_t mib) {
  std::string cmd =
      "fio --name=engine_bench --filename=" + file + " --rw=" + rw +
      " --bs=64k --size=" + std::to_string(mib) +
      "M --direct=0 --ioengine=psync --end_fsync=1 --invalidate=" + (g_cached ? "0" : "1") +
      " "
      "--output-format=json 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::perror("engine_bench: popen fio");
    std::exit(1);
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = ::pclose(p);
  size_t at = out.find(std::string("\"") + (rw[0] == 'w' ? "write" : "read") + "\" : {");
  if (rc != 0 || at == std::string::npos) {
    std::fprintf(stderr, "engine_bench: fio %s failed (status %d):\n%s\n", rw, rc, out.c_str());
    std::exit(1);
  }
  at = out.find("\"bw_bytes\" : ", at);
  return std::strtod(out.c_str() + at + std::strlen("\"bw_bytes\" : "), nullptr);
}

struct Figures {
  double write;  // bytes per second, sync at the end included
  double read;
};

// One engine round: a session of `blocks` blocks on one stream, then read back.
Figures EngineRound(const std::string& dir, uint32_t blocks) {
  const std::string home = dir + "/engine_bench_home";
  std::filesystem::remove_all(home);
  tapeengine::EngineConfig config;
  config.home = home;
  config.devices.push_back({1, 0, 0, 1, 0, OXL_CLASS_TAPE, "BENCH TAPE"});
  config.raids.push_back({0, 0, 64, {1}});
  config.settings.cartridgesPerMagazine = 1;
  config.settings.cartridgeCapacity = UINT64_MAX;
  std::unique_ptr<Engine> engine;
  Check("open engine", Engine::Open(config, &engine));
  uint32_t id = 0;
  Check("create handle", engine->CreateHandle(OXL_OPEN_SESSION, "BENCH", &id));
  std::shared_ptr<Handle> h = engine->FindHandle(id);
  Check("select group", h->SelectGroup("RGROUP0", OXL_ACCESS_VERIFY));
  Check("enumerate", h->EnumTape());
  Check("connect", h->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr));
  int32_t session = 0;
  uint16_t first = 0;
  Check("new session", h->GotoNewSession(&session));
  Check("start session", h->StartSession(static_cast<uint16_t>(session), 1, &first));

  auto t0 = Clock::now();
  for (uint32_t b = 0; b < blocks; ++b) {
    void* buf = nullptr;
    Check("get buffer", h->GetFreeBuffer(&buf));
    std::memcpy(buf, &b, sizeof b);  // every block differs
    Check("write block " + std::to_string(b), h->WriteBlock(buf, 0));
  }
  Check("end session", h->EndSession());  // syncs the cartridge
  auto t1 = Clock::now();
  Check("disconnect", h->DisconnectTape());

  DropCache(home + "/cartridges/drive1-0.cart");
  Check("enumerate", h->EnumTape());
  Check("connect", h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr));
  Check("goto session", h->GotoSession(static_cast<uint16_t>(session)));
  uint16_t table = 0, total = 0;
  auto t2 = Clock::now();
  Check("start read session",
        h->StartReadSession(static_cast<uint16_t>(session), 1, 1, &table, &total));
  for (uint32_t b = 0; b < blocks; ++b) {
    void* buf = nullptr;
    uint32_t len = 0;
    Check("read block " + std::to_string(b), h->ReadBlock(&buf, &len, 0));
    uint32_t got;
    std::memcpy(&got, buf, sizeof got);
    if (got != b) {
      std::fprintf(stderr, "engine_bench: block %u came back as %u\n", b, got);
      std::exit(1);
    }
    Check("release buffer", h->ReleaseBuffer(buf));
  }
  auto t3 = Clock::now();
  Check("end read session", h->EndSession());
  Check("close handle", engine->CloseHandle(id));
  engine.reset();
  std::filesystem::remove_all(home);
  const double bytes = double(blocks) * OXL_BLOCK_SIZE;
  return {bytes / Seconds(t0, t1), bytes / Seconds(t2, t3)};
}

Figures FioRound(const std::string& dir, uint64_t mib) {
  const std::string file = dir + "/engine_bench_fio.dat";
  std::filesystem::remove(file);
  Figures f{Fio(file, "write", mib), Fio(file, "read", mib)};
  std::filesystem::remove(file);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [MIB [ROUNDS [cached]]]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  g_cached = argc > 4 && std::strcmp(argv[4], "cached") == 0;
  const uint32_t blocks = static_cast<uint32_t>(mib * 1024 * 1024 / OXL_BLOCK_SIZE);
  constexpr double kMiB = 1024.0 * 1024.0;

  // Rounds alternate which side goes first; the best round of each side counts, so that a
  // burst of other work on the machine does not decide the ratio.
  Figures engineBest{0, 0}, fioBest{0, 0};
  for (int r = 0; r < rounds; ++r) {
    Figures e{}, f{};
    if (r % 2 == 0) {
      e = EngineRound(dir, blocks);
      f = FioRound(dir, mib);
    } else {
      f = FioRound(dir, mib);
      e = EngineRound(dir, blocks);
    }
    std::printf(
        "round %d: engine write %7.1f read %7.1f MiB/s   fio write %7.1f read %7.1f MiB/s\n", r + 1,
        e.write / kMiB, e.read / kMiB, f.write / kMiB, f.read / kMiB);
    engineBest = {std::max(engineBest.write, e.write), std::max(engineBest.read, e.read)};
    fioBest = {std::max(fioBest.write, f.write), std::max(fioBest.read, f.read)};
  }
  std::printf("%" PRIu64 " MiB each way in 64 KiB blocks on %s, best of %d rounds:\n", mib,
              dir.c_str(), rounds);
  std::printf("write  engine %8.1f MiB/s   fio %8.1f MiB/s   engine/fio %5.1f%%\n",
              engineBest.write / kMiB, fioBest.write / kMiB,
              100.0 * engineBest.write / fioBest.write);
  std::printf("read   engine %8.1f MiB/s   fio %8.1f MiB/s   engine/fio %5.1f%%\n",
              engineBest.read / kMiB, fioBest.read / kMiB, 100.0 * engineBest.read / fioBest.read);
  return 0;
}
