// service_bench [MIB [STREAMS [cached|dropped [ROUNDS [both|inprocess|daemon]]]]]: writes MIB MiB
// (default 1024) of 64 KiB blocks in one session of STREAMS streams (default 4, one thread each,
// one handle) and reads them back, once through the in-process engine and once through liboxl.so
// and a daemon on a temporary home, ROUNDS times (default 15); prints both bandwidths for write and
// read and the ratio daemon / in-process of each round, then the medians. Each round also shows how
// long the session end took on each side: it syncs the cartridges, so the rest of the write
// time is what the block path costs. Each round erases the tapes
// first and the two sides take turns going first. Writing ends with the session end, which
// syncs the cartridges; reading starts with the cartridges dropped from the page cache (as
// after a restart), or from the page cache with "cached". The homes go under TMPDIR (default
// /tmp): TMPDIR=/dev/shm leaves the disk out and shows the cost of the daemon's own path.
// With "inprocess" or "daemon" only that side runs (to profile it alone); no ratios then.
// Last, the CPU time each side took (this program and the daemon together) per GiB moved: on
// a machine whose CPUs are the limit, that is what the daemon's path costs.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tapeengine/daemon/daemon.h"
#include "tapeengine/inprocess/oxl_inprocess.h"
#include "tapeservice/oxl.h"

namespace {

pid_t g_daemon = 0;  // the daemon this program started
// The homes this program made; they hold gigabytes of cartridges, so they go whatever way the
// program ends.
std::string g_homes[2];

// Stops the daemon and removes the homes; once, from whichever thread comes first.
void CleanUp() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (g_daemon > 0) {
    ::kill(g_daemon, SIGTERM);
    ::waitpid(g_daemon, nullptr, 0);
    g_daemon = 0;
  }
  std::error_code ec;
  for (auto& home : g_homes) {
    if (!home.empty()) std::filesystem::remove_all(home, ec);
    home.clear();
  }
}

// The operations the bench uses, from this program (in-process) or from liboxl.so. One per
// line by hand: the formatter reflows this list differently on every pass.
// clang-format off
#define BENCH_OPS(X) \
  X(OXLCreateHandle) \
  X(OXLCloseHandle) \
  X(OXLSelectGroup) \
  X(OXLEnumTape) \
  X(OXLConnectToTape) \
  X(OXLDisconnectTape) \
  X(OXLGotoNewSession) \
  X(OXLGotoSession) \
  X(OXLStartSession) \
  X(OXLStartReadSession) \
  X(OXLRAIDGotoNewStream) \
  X(OXLEndSession) \
  X(OXLCloseSession) \
  X(OXLGetFreeBuffers) \
  X(OXLRAIDWriteBlockDaemon) \
  X(OXLRAIDReadBlockDaemon) \
  X(OXLReleaseBuffers) \
  X(OXLRAIDErase)
// clang-format on

struct Api {
#define MEMBER(name) decltype(&::name) name = nullptr;
  BENCH_OPS(MEMBER)
#undef MEMBER
};

Api Local() {
  Api a;
#define LOCAL(name) a.name = &::name;
  BENCH_OPS(LOCAL)
#undef LOCAL
  return a;
}

Api Library(const std::string& path) {
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (lib == nullptr) {
    std::fprintf(stderr, "service_bench: load %s: %s\n", path.c_str(), ::dlerror());
    CleanUp();
    std::exit(1);
  }
  Api a;
#define LOOKUP(name) a.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));
  BENCH_OPS(LOOKUP)
#undef LOOKUP
  return a;
}

void Check(const char* what, int32_t code) {
  if (code != OXL_OK) {
    std::fprintf(stderr, "service_bench: %s failed with error %d\n", what, code);
    CleanUp();
    std::_Exit(1);  // the other threads may still be inside the engine
  }
}

using Clock = std::chrono::steady_clock;

struct Figures {
  double write = 0, read = 0;        // MB/s
  double endMs = 0;                  // of the write time, the session end (the cartridges' sync)
  double writeCpu = 0, readCpu = 0;  // CPU ms per GiB, this program and the daemon together
};

// CPU time used so far by this program and the daemon it started, in seconds: what the block
// path costs, whatever the disk does.
double CpuSeconds() {
  auto seconds = [](clockid_t clock) {
    timespec ts{};
    return ::clock_gettime(clock, &ts) == 0 ? double(ts.tv_sec) + ts.tv_nsec / 1e9 : 0.0;
  };
  double total = seconds(CLOCK_PROCESS_CPUTIME_ID);
  clockid_t daemon;
  if (g_daemon > 0 && ::clock_getcpuclockid(g_daemon, &daemon) == 0) total += seconds(daemon);
  return total;
}

bool g_cached = false;  // read from the page cache instead of the disk

// Drops the cartridge files of `home` from the page cache, as a read after a restart finds them.
void DropCache(const std::string& home) {
  if (g_cached) return;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(home, ec)) {
    if (!f.is_regular_file()) continue;
    int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

Figures Measure(const Api& api, const std::string& home, uint32_t blocksPerStream,
                uint16_t streams) {
  OXLHandle h = 0;
  OXLHandleParams p{};
  p.openMode = OXL_OPEN_SESSION;
  std::strcpy(p.serverName, " ");
  std::strcpy(p.clientName, "service_bench");
  p.connectionKind = 1;
  Check("create handle", api.OXLCreateHandle(&h, p));
  Check("select group", api.OXLSelectGroup(h, "RGROUP0", OXL_ACCESS_BACKUP));
  // Every round writes the same stretch of the same files: the file system and the page cache
  // then do the same work for both sides, and the files do not grow from round to round.
  OXLDeviceResult results[OXL_DEVICE_RESULTS];
  Check("erase", api.OXLRAIDErase(h, 0, 0, results));
  Check("enumerate", api.OXLEnumTape(h, nullptr));
  Check("connect", api.OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_WRITE));
  int32_t session = 0;
  Check("new session", api.OXLGotoNewSession(h, &session));
  uint16_t first = 0;
  Check("start session", api.OXLStartSession(h, static_cast<uint32_t>(session), streams, &first));
  const double bytes = double(blocksPerStream) * streams * OXL_BLOCK_SIZE;

  std::atomic<int> failed{0};
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (uint16_t t = 0; t < streams; ++t) {
    threads.emplace_back([&, t] {
      // StartSession hands out the first stream, GotoNewStream the others.
      uint16_t stream = first;
      if (t > 0 && api.OXLRAIDGotoNewStream(h, &stream) != OXL_OK) return void(failed = 1);
      for (uint32_t b = 0; b < blocksPerStream; ++b) {
        void* buf = nullptr;
        if (api.OXLGetFreeBuffers(h, &buf, 1, nullptr) != OXL_OK) return void(failed = 2);
        std::memcpy(buf, &b, sizeof b);
        std::memcpy(static_cast<char*>(buf) + 4, &stream, sizeof stream);
        if (api.OXLRAIDWriteBlockDaemon(h, buf, stream) != OXL_OK) return void(failed = 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  Check("write blocks", failed);
  const auto ending = Clock::now();
  Check("end session", api.OXLEndSession(h, nullptr));
  auto t1 = Clock::now();
  const double c1 = CpuSeconds();
  Check("disconnect", api.OXLDisconnectTape(h));

  Check("enumerate", api.OXLEnumTape(h, nullptr));
  Check("connect", api.OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_READ));
  Check("goto session", api.OXLGotoSession(h, static_cast<uint32_t>(session)));
  std::vector<uint16_t> table(streams);
  for (uint16_t t = 0; t < streams; ++t) table[t] = static_cast<uint16_t>(first + t);
  uint16_t total = 0;
  DropCache(home);
  const double c2 = CpuSeconds();
  auto t2 = Clock::now();
  Check("start read session", api.OXLStartReadSession(h, static_cast<uint32_t>(session), 1, streams,
                                                      table.data(), &total));
  for (uint16_t t = 0; t < streams; ++t) {
    threads.emplace_back([&, t] {
      const uint16_t stream = table[t];
      for (uint32_t b = 0;; ++b) {
        void* buf = nullptr;
        uint32_t len = 0;
        int32_t rc = api.OXLRAIDReadBlockDaemon(h, &buf, &len, stream);
        if (rc == OXL_E_END_OF_STREAM && b == blocksPerStream) return;
        if (rc != OXL_OK) {
          std::fprintf(stderr, "service_bench: read of stream %u block %u: error %d\n", stream, b,
                       rc);
          return void(failed = 4);
        }
        uint32_t got;
        std::memcpy(&got, buf, sizeof got);
        if (got != b) failed = 5;
        if (api.OXLReleaseBuffers(h, buf, 1) != OXL_OK) return void(failed = 6);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto t3 = Clock::now();
  const double c3 = CpuSeconds();
  Check("read blocks", failed);
  Check("close session", api.OXLCloseSession(h));
  Check("disconnect", api.OXLDisconnectTape(h));
  Check("close handle", api.OXLCloseHandle(h));
  auto mbps = [&](Clock::time_point a, Clock::time_point b) {
    return bytes / 1e6 / std::chrono::duration<double>(b - a).count();
  };
  const double gib = bytes / double(1 << 30);
  return {mbps(t0, t1), mbps(t2, t3),
          std::chrono::duration<double, std::milli>(t1 - ending).count(), (c1 - c0) * 1e3 / gib,
          (c3 - c2) * 1e3 / gib};
}

std::string MakeHome(const char* tag) {
  std::string t =
      (std::filesystem::temp_directory_path() / (std::string("service-bench-") + tag + "-XXXXXX"))
          .string();
  if (::mkdtemp(t.data()) == nullptr) {
    std::perror("mkdtemp");
    CleanUp();
    std::exit(1);
  }
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint16_t streams = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 4);
  g_cached = argc > 3 && std::strcmp(argv[3], "cached") == 0;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 15;
  const std::string side = argc > 5 ? argv[5] : "both";
  if (mib == 0 || streams == 0 || rounds < 1 ||
      (side != "both" && side != "inprocess" && side != "daemon")) {
    std::fprintf(stderr,
                 "usage: service_bench [MIB [STREAMS [cached|dropped [ROUNDS "
                 "[both|inprocess|daemon]]]]]\n");
    return 2;
  }
  const bool local = side != "daemon", daemonSide = side != "inprocess";
  const uint32_t perStream = static_cast<uint32_t>(mib * 16 / streams);
  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  const std::string lib =
      (std::filesystem::path(exe).parent_path().parent_path() / "lib" / "liboxl.so").string();

  // The daemon first, while this process has no threads to fork with.
  const std::string dhome = g_homes[0] = MakeHome("daemon");
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::close(ready[0]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::prctl(PR_SET_NAME, "bench-daemon");  // its threads too, apart in profiles and top -H
    std::unique_ptr<tapeengine::Daemon> d;
    tapeengine::Status s = tapeengine::Daemon::Open(dhome, {}, &d);
    if (!s.ok()) {
      std::fprintf(stderr, "service_bench: daemon: %s\n", s.ToString().c_str());
      _exit(1);
    }
    (void)!::write(ready[1], "k", 1);
    d->Run();
    d.reset();
    _exit(0);
  }
  if (daemon < 0) {
    std::perror("fork");
    CleanUp();
    return 1;
  }
  g_daemon = daemon;
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) {
    CleanUp();
    return 1;
  }
  // Interrupted or stopped, the program still stops its daemon and removes its homes: one
  // thread takes the signals, the others never see them.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    CleanUp();
    std::_Exit(128 + sig);
  }).detach();
  // A reader that went away (`| head`) shows as a failed write of a round below, which ends
  // the run as usual (status 1) rather than killing the program with its homes left behind.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string ihome = g_homes[1] = MakeHome("inprocess");
  tapeengine::EngineConfig config;
  tapeengine::Status s = tapeengine::LoadEngineConfig(ihome, {}, &config);
  std::unique_ptr<tapeengine::Engine> engine;
  if (s.ok()) s = tapeengine::Engine::Open(std::move(config), &engine);
  if (!s.ok()) {
    std::fprintf(stderr, "service_bench: engine: %s\n", s.ToString().c_str());
    CleanUp();
    return 1;
  }
  tapeengine::SetInprocessEngine(engine.get());

  ::setenv("TAPEENGINE_HOME", dhome.c_str(), 1);
  Api remote = Library(lib);
  Api inprocess = Local();
  std::printf("%llu MiB in %u streams of 64 KiB blocks, one handle\n",
              static_cast<unsigned long long>(mib), streams);
  // Alternate the two, so that neither gets the machine to itself at a better moment. The
  // disk of a virtual machine swings from round to round, so each round's ratio is shown and
  // the median counts.
  std::vector<double> writeRatio, readRatio, inWrite, outWrite, inRead, outRead;
  std::vector<double> inWriteCpu, outWriteCpu, inReadCpu, outReadCpu;
  bool shown = true;  // every line reached the output
  for (int r = 0; r < rounds && shown; ++r) {
    // Each goes first in every other round: the one that follows finds the disk still busy
    // with what the other left behind.
    Figures a, b;
    if (r % 2 == 0) {
      if (local) a = Measure(inprocess, ihome, perStream, streams);
      if (daemonSide) b = Measure(remote, dhome, perStream, streams);
    } else {
      if (daemonSide) b = Measure(remote, dhome, perStream, streams);
      if (local) a = Measure(inprocess, ihome, perStream, streams);
    }
    // A side that did not run shows 0 and no ratio.
    auto ratio = [](double x, double y) { return x > 0 && y > 0 ? x / y : 0.0; };
    std::printf(
        "round %d: write %8.1f / %8.1f MB/s = %.3f (end %4.0f / %4.0f ms)   read %8.1f / %8.1f "
        "MB/s = %.3f\n",
        r + 1, b.write, a.write, ratio(b.write, a.write), b.endMs, a.endMs, b.read, a.read,
        ratio(b.read, a.read));
    shown = std::fflush(stdout) == 0 && !std::ferror(stdout);
    inWrite.push_back(a.write);
    outWrite.push_back(b.write);
    inRead.push_back(a.read);
    outRead.push_back(b.read);
    writeRatio.push_back(ratio(b.write, a.write));
    readRatio.push_back(ratio(b.read, a.read));
    inWriteCpu.push_back(a.writeCpu);
    outWriteCpu.push_back(b.writeCpu);
    inReadCpu.push_back(a.readCpu);
    outReadCpu.push_back(b.readCpu);
  }
  if (shown) {
    std::printf("median over %d rounds (daemon / in-process):\n", rounds);
    std::printf("write: in-process %8.1f MB/s  daemon %8.1f MB/s  ratio %.3f\n", Median(inWrite),
                Median(outWrite), Median(writeRatio));
    std::printf("read:  in-process %8.1f MB/s  daemon %8.1f MB/s  ratio %.3f\n", Median(inRead),
                Median(outRead), Median(readRatio));
    std::printf(
        "CPU (ms per GiB):  write in-process %6.0f  daemon %6.0f   read in-process %6.0f  "
        "daemon %6.0f\n",
        Median(inWriteCpu), Median(outWriteCpu), Median(inReadCpu), Median(outReadCpu));
  }

  tapeengine::SetInprocessEngine(nullptr);
  engine.reset();
  CleanUp();
  return shown ? 0 : 1;
}
