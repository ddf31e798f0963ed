// The chart of a recorded backup, rendered by a real headless browser. A 4-stream backup on
// RAID device 0 striped over drives 1 to 4, drive 3 slowed on purpose: in the screenshot's
// pixels every drive's line is seen in a panel of its own, and in its write-speed panel the
// slow drive's line lies clearly lower than the others'. A recording with many events close
// together and at its very end: in the rendered page no event label overlaps another or runs
// past the chart, and every axis tick is a round number. Skipped where no chromium is
// installed.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The page's colors: its drives' lines in drive order, and the frame of every panel.
const uint32_t kDriveColors[] = {0x1f77b4, 0xd62728, 0x2ca02c, 0x9467bd};
constexpr uint32_t kFrame = 0xbbbbbb;

std::string Browser() {
  for (const char* p :
       {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs the browser headless on `page` with `extra` arguments; its output.
ProgramRun Render(const std::string& browser, const fs::path& work, const fs::path& page,
                  std::vector<std::string> extra) {
  std::vector<std::string> args = {"--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--user-data-dir=" + (work / "profile").string(),
                                   "--force-device-scale-factor=1",
                                   "--hide-scrollbars",
                                   "--virtual-time-budget=5000"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("file://" + page.string());
  return RunProgram(browser, args, {}, work.string(), "", std::chrono::seconds(120));
}

// A decoded screenshot: 0xRRGGBB a pixel, row after row.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

bool ReadPng(const std::string& path, Image* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->pixels.resize(static_cast<size_t>(out->width) * out->height);
  for (size_t i = 0; i < out->pixels.size(); ++i) {
    out->pixels[i] = uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
  }
  return true;
}

// The panels of a screenshot: the rows where a frame's top or bottom edge runs, paired where
// the frame's left edge joins them. Each as {top, bottom, left, right}.
struct Panel {
  int top, bottom, left, right;
};
std::vector<Panel> Panels(const Image& img) {
  struct Edge {
    int y, left, right;
  };
  std::vector<Edge> edges;
  for (int y = 0; y < img.height; ++y) {
    int run = 0, best = 0, end = 0;
    for (int x = 0; x < img.width; ++x) {
      run = img.at(x, y) == kFrame ? run + 1 : 0;
      if (run > best) best = run, end = x;
    }
    if (best >= img.width / 2) edges.push_back({y, end - best + 1, end});
  }
  std::vector<Panel> panels;
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    const Edge& a = edges[i];
    const Edge& b = edges[i + 1];
    if (b.y - a.y < 20) continue;
    if (img.at(a.left, (a.y + b.y) / 2) != kFrame) continue;  // a gap between two panels
    panels.push_back({a.y, b.y, a.left, a.right});
  }
  return panels;
}

// Where drive color `color` is drawn in `p`: the mean height of its pixels as a share of the
// panel's height from its top (0 top, 1 bottom); -1 when it is not drawn there.
double Height(const Image& img, const Panel& p, uint32_t color) {
  double sum = 0;
  long count = 0;
  for (int y = p.top + 1; y < p.bottom; ++y) {
    for (int x = p.left + 1; x < p.right; ++x) {
      if (img.at(x, y) == color) sum += y, ++count;
    }
  }
  return count < 20 ? -1 : (sum / count - p.top) / (p.bottom - p.top);
}

TEST(ChartBrowserTest, ASlowDriveAmongFourStripedDrivesIsSeenInThePixels) {
  const std::string browser = Browser();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed: the chart page is not rendered";

  TempWorkingDir work;
  {
    daemon_testing::DaemonHome home;
    ASSERT_TRUE(daemon_testing::SetRaid0(home.path(), 0, "1,2,3,4").ok());
    ASSERT_NO_FATAL_FAILURE(home.Start());
    ASSERT_EQ(home.Run({"slow-drive", "3", "5"}).status, 0);
    ProgramRun backup =
        RunProgram(BuildDir() + "/bin/morvane", {"-b1", "-n4", "-c800", "-d0", "-g0"}, {},
                   work.path().string(), "", std::chrono::seconds(120));
    ASSERT_EQ(backup.status, 0) << backup.out;
    home.Stop();  // the daemon writes what it recorded, at the latest when it stops
    ProgramRun chart =
        home.Run({"chart", "--raid", "0", "--output", (work.path() / "chart.html").string()});
    ASSERT_EQ(chart.status, 0) << chart.out;
    EXPECT_NE(chart.out.find("on RAID device 0 (backup, 4 drives"), std::string::npos) << chart.out;
  }

  const fs::path page = work.path() / "chart.html";
  ProgramRun dom = Render(browser, work.path(), page, {"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.out;
  EXPECT_EQ(dom.out.find("Uncaught"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("data-drawn=\"yes\""), std::string::npos) << "the script did not finish";
  EXPECT_NE(dom.out.find("drive 3: writes at"), std::string::npos);
  EXPECT_NE(dom.out.find("(slowest)"), std::string::npos);
  EXPECT_LT(dom.out.rfind("drive 3", dom.out.find("(slowest)")), dom.out.find("(slowest)"));
  EXPECT_GT(dom.out.rfind("drive 3", dom.out.find("(slowest)")),
            dom.out.rfind("drive 2", dom.out.find("(slowest)")));

  const std::string shot = (work.path() / "chart.png").string();
  ProgramRun render =
      Render(browser, work.path(), page, {"--window-size=1100,2400", "--screenshot=" + shot});
  ASSERT_EQ(render.status, 0) << render.out;
  Image img;
  ASSERT_TRUE(ReadPng(shot, &img)) << shot;
  const std::vector<Panel> panels = Panels(img);
  // The group and each drive's throughput, then each drive's write speed.
  ASSERT_EQ(panels.size(), 9u) << "panels found in the screenshot";
  std::map<int, double> speed;  // drive -> height of its line in its write-speed panel
  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE("drive " + std::to_string(d + 1));
    std::vector<size_t> drawnIn;
    for (size_t p = 0; p < panels.size(); ++p) {
      if (Height(img, panels[p], kDriveColors[d]) >= 0) drawnIn.push_back(p);
    }
    // Every drive seen, each in a panel of its own: its throughput and its speed.
    EXPECT_EQ(drawnIn, (std::vector<size_t>{1u + d, 5u + d}));
    if (drawnIn.size() == 2) speed[d + 1] = Height(img, panels[drawnIn[1]], kDriveColors[d]);
  }
  ASSERT_EQ(speed.size(), 4u);
  for (int d : {1, 2, 4}) {
    EXPECT_GT(speed.at(3), speed.at(d) + 0.15)
        << "the slow drive's line lies clearly lower than drive " << d << "'s";
  }
}

// What the instrumented page finds of its labels and ticks, once drawn.
const char kLabelCheck[] = R"JS(
<script>
(function () {
  var found = [];
  var width = document.documentElement.clientWidth;
  document.querySelectorAll("svg").forEach(function (svg) {
    var box = svg.getBoundingClientRect();
    if (box.width === 0) return;
    if (box.right > width + 0.5) found.push("svg " + svg.id + " runs past the page");
    var labels = [];
    svg.querySelectorAll("text").forEach(function (t) {
      var r = t.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 ||
          r.bottom > box.bottom + 0.5) {
        found.push("\"" + t.textContent + "\" runs past svg " + svg.id);
      }
      if (t.getAttribute("class") === "event-label") labels.push([t.textContent, r]);
      if (/tick/.test(t.getAttribute("class") || "")) {
        var v = Number(t.textContent);
        var m = v === 0 ? 1 : v / Math.pow(10, Math.floor(Math.log10(Math.abs(v))) - 1);
        if (!isFinite(v) || Math.abs(m - Math.round(m)) > 1e-6) {
          found.push("tick \"" + t.textContent + "\" is not round");
        }
      }
    });
    for (var i = 0; i < labels.length; i++) {
      for (var j = i + 1; j < labels.length; j++) {
        var a = labels[i][1], b = labels[j][1];
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
          found.push("\"" + labels[i][0] + "\" overlaps \"" + labels[j][0] + "\"");
        }
      }
    }
    document.body.setAttribute("data-labels-" + svg.id, String(labels.length));
  });
  document.body.setAttribute("data-check", found.length ? found.join("; ") : "ok");
})();
</script>
)JS";

std::string Attribute(const std::string& dom, const std::string& name) {
  const size_t at = dom.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 3;
  return dom.substr(begin, dom.find('"', begin) - begin);
}

TEST(ChartBrowserTest, EventLabelsNeitherOverlapNorRunPastTheEdge) {
  const std::string browser = Browser();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed: the chart page is not rendered";
  TempWorkingDir work;
  daemon_testing::DaemonHome home;
  // 12.3 seconds of a backup on three drives, with tape changes and drive failures crowded
  // together in the middle and at the very end.
  std::string samples;
  for (uint64_t i = 1; i <= 123; ++i) {
    const uint64_t b = i * 3000000, fast = i * 10000000, slow = i * 90000000;
    samples += std::string(i > 1 ? "," : "") + "[" + std::to_string(i * 100) + ",[" +
               std::to_string(b) + "," + std::to_string(b) + "," + std::to_string(b / 50) + "],[" +
               std::to_string(fast) + "," + std::to_string(fast) + "," + std::to_string(slow) +
               "]," + std::to_string(b + b + b / 50) + "]";
  }
  std::string events;
  for (int ms : {6000, 6010, 6020, 6030, 12250, 12280, 12290, 12300}) {
    events +=
        std::string(events.empty() ? "" : ",") + "{\"ms\":" + std::to_string(ms) +
        (ms % 20 == 0 ? ",\"kind\":\"tape change\"}" : ",\"kind\":\"drive failed\",\"drive\":3}");
  }
  fs::create_directories(home.path() + "/sessions");
  std::ofstream(home.path() + "/sessions/session-4-raid2-backup-1797000000000.json")
      << "{\"raid\":2,\"session\":4,\"kind\":\"backup\",\"start_unix_ms\":1797000000000,"
         "\"drives\":[5,6,7],\"samples\":["
      << samples << "],\"events\":[" << events << "],\"end_ms\":12300}\n";
  ProgramRun chart =
      home.Run({"chart", "--raid", "2", "4", "--output", (work.path() / "chart.html").string()});
  ASSERT_EQ(chart.status, 0) << chart.out;

  std::ifstream in(work.path() / "chart.html");
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  html.insert(html.rfind("</body>"), kLabelCheck);
  std::ofstream(work.path() / "checked.html") << html;
  ProgramRun dom = Render(browser, work.path(), work.path() / "checked.html",
                          {"--window-size=1100,1400", "--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.out;
  EXPECT_EQ(dom.out.find("Uncaught"), std::string::npos) << dom.out;
  EXPECT_EQ(Attribute(dom.out, "data-check"), "ok");
  // The eight events and the session's end are labelled in the throughput chart.
  EXPECT_EQ(Attribute(dom.out, "data-labels-chart"), "9");
}

// The chart is chosen by RAID device and session; one not recorded is said so.
TEST(ChartCommandTest, AChartIsChosenByRaidDeviceAndSession) {
  TempWorkingDir work;
  daemon_testing::DaemonHome home;
  fs::create_directories(home.path() + "/sessions");
  for (const auto& [raid, session, start] :
       std::vector<std::tuple<int, int, long>>{{0, 3, 100}, {1, 3, 200}, {1, 5, 50}}) {
    std::ofstream(home.path() + "/sessions/session-" + std::to_string(session) + "-raid" +
                  std::to_string(raid) + "-backup-" + std::to_string(start) + ".json")
        << "{\"raid\":" << raid << ",\"session\":" << session
        << ",\"kind\":\"backup\",\"start_unix_ms\":" << start
        << ",\"drives\":[1],\"samples\":[[100,[65536],[1000],65536]],\"events\":[],"
           "\"end_ms\":100}\n";
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } kCases[] = {
      {{}, 0, "chart of session 3 on RAID device 1"},
      {{"--raid", "0"}, 0, "chart of session 3 on RAID device 0"},
      {{"--raid=1", "5"}, 0, "chart of session 5 on RAID device 1"},
      {{"3", "--raid", "1"}, 0, "chart of session 3 on RAID device 1"},
      {{"--raid", "0", "5"}, 1, "session 5 of RAID device 0 is not recorded"},
      {{"--raid", "2"}, 1, "no session of RAID device 2 recorded"},
      {{"--raid", "x"}, 2, "--raid takes a RAID device number"},
      {{"--raid"}, 2, "--raid needs a RAID device number"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"chart", "--output", (work.path() / "c.html").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = home.Run(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

}  // namespace
