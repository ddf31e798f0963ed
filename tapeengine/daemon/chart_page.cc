// The chart page: fixed HTML and script around the recording's JSON.
#include "tapeengine/daemon/chart_page.h"

namespace tapeengine {
namespace {

// The page's script: turns the samples into MB/s (over half a second, so that 100 ms steps
// of a busy disk do not hide the trend) and draws, in the first chart, one line per drive and
// the group's, and for a backup in the second chart each drive's speed over its own write
// time; the markers in both and the legend; marks the page data-drawn="yes" when it is done.
const char kScript[] = R"JS(
(function () {
  "use strict";
  var rec = JSON.parse(document.getElementById("recording").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var W = 960, H = 360, L = 64, R = 24, T = 20, B = 48;
  var colors = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
                "#17becf", "#bcbd22", "#7f7f7f"];
  var n = rec.drives.length;
  var zeros = rec.drives.map(function () { return 0; });
  var samples = [[0, zeros, zeros]].concat(rec.samples);
  var endS = Math.max(rec.end_ms / 1000, 0.1);
  samples.forEach(function (s) { endS = Math.max(endS, s[0] / 1000); });
  // Over each window of half a second that ends at a sample: each drive's MB/s of wall time,
  // the group's, and each drive's MB per second of its own write time.
  var windowMs = 500, times = [], rates = [], group = [], speeds = [];
  for (var d = 0; d < n; d++) { rates.push([]); speeds.push([]); }
  for (var i = 1, j = 0; i < samples.length; i++) {
    while (j < i - 1 && samples[i][0] - samples[j + 1][0] >= windowMs) j++;
    var dt = (samples[i][0] - samples[j][0]) / 1000;
    if (dt <= 0) continue;
    times.push(samples[i][0] / 1000);
    var sum = 0;
    for (d = 0; d < n; d++) {
      var bytes = samples[i][1][d] - samples[j][1][d];
      var nanos = samples[i][2][d] - samples[j][2][d];
      rates[d].push(bytes / 1048576 / dt);
      speeds[d].push(nanos > 0 ? bytes / 1048576 / (nanos / 1e9) : null);
      sum += bytes / 1048576 / dt;
    }
    group.push(sum);
  }
  function panel(id, series, groupLine, unit) {
    var svg = document.getElementById(id);
    function el(name, attrs, text) {
      var e = document.createElementNS(NS, name);
      for (var k in attrs) e.setAttribute(k, attrs[k]);
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    }
    var top = 1;
    series.concat(groupLine ? [groupLine] : []).forEach(function (list) {
      list.forEach(function (v) { if (v !== null) top = Math.max(top, v); });
    });
    top = Math.ceil(top * 1.1);
    function x(s) { return L + (W - L - R) * s / endS; }
    function y(v) { return T + (H - T - B) * (1 - v / top); }
    for (var g = 0; g <= 5; g++) {
      var v = top * g / 5;
      el("line", {x1: L, x2: W - R, y1: y(v), y2: y(v), "class": "grid"});
      el("text", {x: L - 6, y: y(v) + 4, "text-anchor": "end", "class": "tick"}, v.toFixed(0));
    }
    for (var s = 0; s <= 5; s++) {
      var t = endS * s / 5;
      el("text", {x: x(t), y: H - B + 18, "text-anchor": "middle", "class": "tick"},
         t.toFixed(1));
    }
    el("text", {x: (L + W - R) / 2, y: H - 8, "text-anchor": "middle", "class": "label"},
       "seconds");
    el("text", {x: 14, y: (T + H - B) / 2, "class": "label", "text-anchor": "middle",
                transform: "rotate(-90 14 " + (T + H - B) / 2 + ")"}, unit);
    function points(list) {
      var out = [];
      list.forEach(function (v, k) {
        if (v !== null) out.push(x(times[k]).toFixed(1) + "," + y(v).toFixed(1));
      });
      return out.join(" ");
    }
    rec.events.forEach(function (e) {
      var at = x(e.ms / 1000);
      el("line", {x1: at, x2: at, y1: T, y2: H - B, "class": "event " + e.kind.replace(/ /g, "-")});
      el("text", {x: at + 3, y: T + 12, "class": "event-label"},
         e.kind + (e.drive !== undefined ? " " + e.drive : ""));
    });
    var end = x(rec.end_ms / 1000);
    el("line", {x1: end, x2: end, y1: T, y2: H - B, "class": "session-end"});
    el("text", {x: end - 3, y: H - B - 6, "text-anchor": "end", "class": "event-label"},
       "session end");
    if (groupLine) el("polyline", {points: points(groupLine), "class": "group"});
    series.forEach(function (list, d) {
      el("polyline", {points: points(list), "class": "drive", stroke: colors[d % colors.length],
                      "data-drive": rec.drives[d]});
    });
  }
  panel("chart", rates, group, "MB/s");
  var last = samples[samples.length - 1];
  var speed = rec.drives.map(function (dev, d) {
    return last[2][d] > 0 ? last[1][d] / 1048576 / (last[2][d] / 1e9) : null;
  });
  if (rec.kind === "backup") {
    panel("speed", speeds, null, "MB/s of write time");
  } else {
    document.getElementById("speed-part").style.display = "none";
  }
  var slowest = -1;
  speed.forEach(function (v, d) {
    if (v !== null && (slowest < 0 || v < speed[slowest])) slowest = d;
  });
  var legend = document.getElementById("legend");
  function row(color, name, text) {
    var r = legend.insertRow();
    var swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = color;
    r.insertCell().appendChild(swatch);
    r.insertCell().textContent = name;
    r.insertCell().textContent = text;
  }
  var total = 0;
  rec.drives.forEach(function (dev, d) {
    var mean = last[1][d] / 1048576 / endS;
    total += mean;
    row(colors[d % colors.length], "drive " + dev, mean.toFixed(1) + " MB/s on average" +
        (speed[d] !== null ? ", writes at " + speed[d].toFixed(1) + " MB/s of its write time" : "") +
        (n > 1 && d === slowest ? " (slowest)" : ""));
  });
  row("#222", "group", total.toFixed(1) + " MB/s on average");
  document.body.setAttribute("data-drawn", "yes");
})();
)JS";

const char kStyle[] = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; }
svg { border: 1px solid #ccc; background: #fff; }
.grid { stroke: #eee; }
.tick, .event-label { font-size: 11px; fill: #555; }
.label { font-size: 12px; fill: #333; }
.drive { fill: none; stroke-width: 1.5; }
.group { fill: none; stroke: #222; stroke-width: 2.5; }
.event { stroke: #999; stroke-dasharray: 4 3; }
.event.drive-failed { stroke: #d62728; }
.session-end { stroke: #222; stroke-dasharray: 2 2; }
.swatch { display: inline-block; width: 1.5em; height: 0.4em; vertical-align: middle; }
td { padding: 0.1em 0.6em; }
)CSS";

}  // namespace

std::string ChartPage(const SessionRecording& r) {
  std::string json = RecordingJson(r);
  // Inside a script element "</" would end it: JSON allows "<\/" for the same text.
  for (size_t at = 0; (at = json.find("</", at)) != std::string::npos; at += 3) {
    json.replace(at, 2, "<\\/");
  }
  const std::string title = "Session " + std::to_string(r.session) + " on RAID device " +
                            std::to_string(r.raid) + ": " + (r.writing ? "backup" : "restore");
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += title + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" + title;
  page +=
      "</h1>\n<p>Throughput of each drive and of the group, in MB (1048576 bytes) per "
      "second over half a second, from samples taken every 100 ms.</p>\n";
  page +=
      "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"360\" "
      "viewBox=\"0 0 960 360\"></svg>\n<table id=\"legend\"></table>\n";
  page +=
      "<div id=\"speed-part\">\n<p>How fast each drive takes the blocks it is given: MB per "
      "second of its own write time. In a striped group every drive gets its share of "
      "each stream, so the group waits for the slowest, whose line is lowest here.</p>\n"
      "<svg id=\"speed\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" "
      "height=\"360\" viewBox=\"0 0 960 360\"></svg>\n</div>\n";
  page += "<script type=\"application/json\" id=\"recording\">" + json + "</script>\n";
  page += std::string("<script>") + kScript + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace tapeengine
