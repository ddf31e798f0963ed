// tapeengine stat: readings of the counters object, one interval apart, printed as rates.
#include "tapeengine/daemon/stat_main.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tapeengine/daemon/daemon.h"
#include "tapeengine/daemon/stat_view.h"

namespace tapeengine {
namespace {

// Returns the exit status for bad arguments, so that StatCommand can report and leave in one
// statement.
int Bad(const std::string& what) {
  std::fprintf(stderr, "tapeengine: stat: %s; usage: tapeengine stat [--json] [INTERVAL [COUNT]]\n",
               what.c_str());
  return 2;
}

// The whole word has to be consumed: "1.5" passes, "1.5x" and an empty word do not.
bool Number(const std::string& word, double* v) {
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), *v);
  return ec == std::errc() && p == word.data() + word.size();
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int StatCommand(const std::string& home, const std::vector<std::string>& args) {
  bool json = false;
  std::vector<double> numbers;
  for (const std::string& a : args) {
    double v = 0;
    if (a == "--json") {
      json = true;
    } else if (Number(a, &v) && numbers.size() < 2) {
      numbers.push_back(v);
    } else {
      return Bad("unexpected argument " + a);
    }
  }
  const double interval = numbers.empty() ? 1.0 : numbers[0];
  // Written as a negated range so that "nan", which from_chars accepts, is refused too: every
  // comparison with it is false.
  if (!(interval >= 0.01 && interval <= 86400)) return Bad("INTERVAL is 0.01 to 86400 seconds");
  long count = -1;  // forever
  if (numbers.size() == 2) {
    if (numbers[1] < 1 || numbers[1] != static_cast<double>(static_cast<long>(numbers[1]))) {
      return Bad("COUNT is a whole number from 1");
    }
    count = static_cast<long>(numbers[1]);
  }

  const pid_t pid = RunningDaemon(home);
  if (pid <= 0) {
    std::printf("no daemon runs in %s\n", home.c_str());
    return 3;
  }
  const CounterData* data = MapCountersOf(pid);
  if (data == nullptr) {
    std::fprintf(stderr, "tapeengine: stat: daemon %d publishes no counters\n",
                 static_cast<int>(pid));
    return 1;
  }
  StatReading before, after;
  int status = 0;
  // This reading is only the baseline. Nothing is printed until a full interval has passed, and a
  // failure here skips the loop.
  if (!ReadStats(data, pid, &before)) status = 1;
  auto then = std::chrono::steady_clock::now();
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval));
  // Deadlines advance by a fixed step from the start, so time spent reading and printing does not
  // add up: with an interval of 1 s from 100.0, wakeups are due at 101.0, 102.0 and so on.
  auto next = then + step;
  for (long i = 0; status == 0 && (count < 0 || i < count); ++i) {
    std::this_thread::sleep_until(next);
    next += step;
    const auto now = std::chrono::steady_clock::now();
    if (!ReadStats(data, pid, &after)) {
      status = 1;
      break;
    }
    // The interval between the daemon's refreshes that the readings come from; the own
    // clock's only when the daemon did not refresh in between (it then counted nothing).
    double seconds = static_cast<double>(after.refreshNanos - before.refreshNanos) / 1e9;
    // Equal times would make the divisor zero, and a smaller one would wrap the unsigned
    // difference. Otherwise the refresh times decide: from 5.0 s to 6.1 s the rates are divided by
    // 1.1, even if this loop slept for 1.0.
    if (after.refreshNanos <= before.refreshNanos) {
      seconds = std::chrono::duration<double>(now - then).count();
    }
    // When the reading was refreshed, on the calendar clock.
    const double unixTime =
        UnixNow() - std::max(0.0, std::chrono::duration<double>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                          .count() -
                                      static_cast<double>(after.refreshNanos) / 1e9);
    const StatRates rates = RatesBetween(before, after, seconds);
    const std::string text =
        json ? FormatStatJson(rates, unixTime, seconds) : FormatStatText(rates, unixTime) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush, output into a pipe or file would sit in the buffer for many intervals.
    std::fflush(stdout);
    before = after;
    then = now;
  }
  // From the mapping on, a nonzero status can only come from a failed ReadStats. The loop ends
  // through here in that case too, so the counters are unmapped on both outcomes.
  if (status != 0) std::fprintf(stderr, "tapeengine: stat: the daemon stopped\n");
  UnmapCounters(data);
  return status;
}

}  // namespace tapeengine
