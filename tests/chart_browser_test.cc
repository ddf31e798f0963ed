// The chart of a recorded backup, rendered by a real headless browser: a 4-stream backup on
// RAID device 0 (striped over drives 1 and 2) with drive 2 slowed on purpose; the page must
// draw one line per drive in each chart without a script error, and the slow drive's line in
// the write-speed chart must be the lowest. Skipped where no chromium is installed.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

std::string Browser() {
  for (const char* p :
       {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The part of `dom` inside the element that opens with `open` (up to its "</svg>").
std::string Svg(const std::string& dom, const std::string& id) {
  const size_t at = dom.find("<svg id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  return dom.substr(at, dom.find("</svg>", at) - at);
}

// The value of attribute `name` in the element text `tag`, "" when it has none.
std::string Attribute(const std::string& tag, const std::string& name) {
  const size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 3;
  return tag.substr(begin, tag.find('"', begin) - begin);
}

// data-drive -> the mean y of the points of that drive's polyline (SVG y grows downwards).
std::map<int, double> DriveLines(const std::string& svg) {
  std::map<int, double> lines;
  for (size_t at = 0; (at = svg.find("<polyline", at)) != std::string::npos; ++at) {
    const std::string tag = svg.substr(at, svg.find('>', at) - at);
    if (Attribute(tag, "class") != "drive") continue;
    std::istringstream points(Attribute(tag, "points"));
    double sum = 0, x = 0, y = 0;
    int count = 0;
    char comma = 0;
    while (points >> x >> comma >> y) {
      sum += y;
      ++count;
    }
    lines[std::atoi(Attribute(tag, "data-drive").c_str())] = count > 0 ? sum / count : -1;
  }
  return lines;
}

TEST(ChartBrowserTest, ASlowDriveIsSeenAtAGlance) {
  const std::string browser = Browser();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed: the chart page is not rendered";

  TempWorkingDir work;
  {
    daemon_testing::DaemonHome home;
    ASSERT_NO_FATAL_FAILURE(home.Start());
    ASSERT_EQ(home.Run({"slow-drive", "2", "5"}).status, 0);
    ProgramRun backup =
        RunProgram(BuildDir() + "/bin/morvane", {"-b1", "-n4", "-c600", "-d0", "-g0"}, {},
                   work.path().string(), "", std::chrono::seconds(120));
    ASSERT_EQ(backup.status, 0) << backup.out;
    home.Stop();  // the daemon writes what it recorded, at the latest when it stops
    ProgramRun chart = home.Run({"chart", "--output", (work.path() / "chart.html").string()});
    ASSERT_EQ(chart.status, 0) << chart.out;
    EXPECT_NE(chart.out.find("on RAID device 0 (backup, 2 drives"), std::string::npos) << chart.out;
  }

  const std::string profile = (work.path() / "profile").string();
  ProgramRun render =
      RunProgram(browser,
                 {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                  "--enable-logging=stderr", "--v=0", "--virtual-time-budget=5000", "--dump-dom",
                  "file://" + (work.path() / "chart.html").string()},
                 {}, work.path().string(), "", std::chrono::seconds(90));
  ASSERT_EQ(render.status, 0) << render.out;
  const std::string& dom = render.out;
  EXPECT_EQ(dom.find("Uncaught"), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-drawn=\"yes\""), std::string::npos) << "the script did not finish";

  const std::string throughput = Svg(dom, "chart");
  const std::map<int, double> drawn = DriveLines(throughput);
  EXPECT_EQ(drawn.size(), 2u) << throughput;
  EXPECT_EQ(drawn.count(1) + drawn.count(2), 2u);
  EXPECT_NE(throughput.find("class=\"group\""), std::string::npos);
  EXPECT_NE(throughput.find("class=\"session-end\""), std::string::npos);

  const std::map<int, double> speed = DriveLines(Svg(dom, "speed"));
  ASSERT_EQ(speed.size(), 2u) << dom;
  // Drive 2's line lies below drive 1's: its points' y are larger.
  EXPECT_GT(speed.at(2), speed.at(1));
  EXPECT_NE(dom.find("drive 2</td><td>"), std::string::npos);
  EXPECT_NE(dom.find("(slowest)"), std::string::npos);
  const size_t slowest = dom.find("(slowest)");
  EXPECT_LT(dom.rfind("drive 2</td>", slowest), slowest);
  EXPECT_GT(dom.rfind("drive 2</td>", slowest), dom.rfind("drive 1</td>", slowest));
}

}  // namespace
