// tapeengine chart: picks a recording of HOME/sessions and writes its chart page.
#include "tapeengine/daemon/chart_main.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tapeengine/daemon/chart_page.h"
#include "tapeengine/daemon/session_samples.h"

namespace tapeengine {
namespace {

// Turns the arguments into filters, reads the .json recordings of the home one by one, keeps the
// match with the latest start and writes its page. Bad and Fail print one line to stderr and
// return the exit status, 2 or 1, so ChartCommand can leave with their result. Number checks both
// session and device numbers.
int Bad(const std::string& what) {
  std::fprintf(stderr,
               "tapeengine: chart: %s; usage: tapeengine chart [--raid N] [SESSION] "
               "[--output FILE]\n",
               what.c_str());
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "tapeengine: chart: %s\n", what.c_str());
  return 1;
}

// A decimal number from `least` to 65535, else -1.
int Number(const std::string& a, int least) {
  int n = 0;
  auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
  // The whole text must be digits in range: "12a" stops at the a, and an empty or overflowing text
  // sets ec, so each gives -1.
  if (ec != std::errc() || p != a.data() + a.size() || n < least || n > 65535) return -1;
  return n;
}

}  // namespace

int ChartCommand(const std::string& home, const std::vector<std::string>& args) {
  // -1 stands for "not given"; Number never returns it for a valid value.
  int session = -1;
  int raid = -1;
  std::string output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--output" || a == "-o") {
      if (i + 1 == args.size()) return Bad(a + " needs a file");
      output = args[++i];
      continue;
    }
    if (a.rfind("--output=", 0) == 0) {
      output = a.substr(9);
      continue;
    }
    if (a == "--raid" || a.rfind("--raid=", 0) == 0) {
      // "--raid=" has 7 characters, so "--raid=3" yields "3" and a bare "--raid=" yields "", which
      // Number refuses.
      std::string value = a.size() > 6 ? a.substr(7) : "";
      if (a == "--raid") {
        if (i + 1 == args.size()) return Bad("--raid needs a RAID device number");
        value = args[++i];
      }
      raid = Number(value, 0);
      if (raid < 0) return Bad("--raid takes a RAID device number, not \"" + value + "\"");
      continue;
    }
    const int n = Number(a, 1);
    // Unknown options also end here, as does a second session number.
    if (n < 0 || session != -1) return Bad("unexpected argument " + a);
    session = n;
  }

  namespace fs = std::filesystem;
  const std::string dir = RecordingsDir(home);
  std::error_code ec;
  SessionRecording best;
  bool found = false;
  // With ec passed, a directory that cannot be opened gives an empty loop and so the "no session"
  // message.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SessionRecording r;
    std::string error;
    if (!ParseRecording(text.str(), &r, &error)) {
      // One unreadable recording is reported and skipped, so it does not block the others.
      std::fprintf(stderr, "tapeengine: chart: %s passed over: %s\n", e.path().c_str(),
                   error.c_str());
      continue;
    }
    if ((session != -1 && r.session != session) || (raid != -1 && r.raid != raid)) continue;
    // On equal start times the recording met first stays.
    if (!found || r.startUnixMs > best.startUnixMs) {
      best = std::move(r);
      found = true;
    }
  }
  if (!found) {
    const std::string which =
        (session == -1 ? std::string("no session") : "session " + std::to_string(session)) +
        (raid == -1 ? "" : " of RAID device " + std::to_string(raid));
    return Fail(session == -1 ? which + " recorded in " + dir
                              : which + " is not recorded in " + dir);
  }
  if (output.empty()) {
    output = RecordingFileName(best);
    // Cuts from the last dash on: "a-b-c.json" becomes "a-b.html".
    output = output.substr(0, output.rfind('-')) + ".html";
  }
  const std::string page = ChartPage(best);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << page;
  // Closing flushes the buffer, so a write error may show only now; the test has to follow it.
  out.close();
  if (!out) return Fail("cannot write " + output);
  std::printf("tapeengine: chart of session %u on RAID device %u (%s, %zu drives, %.1f s) in %s\n",
              static_cast<unsigned>(best.session), static_cast<unsigned>(best.raid),
              best.writing ? "backup" : "restore", best.drives.size(),
              static_cast<double>(best.endMs) / 1000.0, output.c_str());
  return 0;
}

}  // namespace tapeengine
