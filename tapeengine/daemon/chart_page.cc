// The chart page: fixed HTML and script around the recording's JSON.
#include "tapeengine/daemon/chart_page.h"

namespace tapeengine {
namespace {

// The page's script: turns the samples into MB/s (over half a second, so that 100 ms steps
// of a busy disk do not hide the trend) and draws, in the first chart, the group's data and
// below it one small panel a drive, all on one time axis (striped drives draw the same curve:
// each is seen in its own panel), and for a backup in the second chart each drive's speed over
// its own write time, one panel a drive on one logarithmic scale (a slow drive lies low, not
// on the floor); round ticks; the events marked in every panel and labelled above the first,
// in rows that neither overlap nor run past the edge; the legend; marks the page
// data-drawn="yes" when it is done.
const char kScript[] = R"JS(
(function () {
  "use strict";
  var rec = JSON.parse(document.getElementById("recording").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var W = 960, L = 72, R = 28, GAP = 12, GROUP_H = 150, DRIVE_H = 84, AXIS_H = 40;
  // One color a drive, none of them gray: the drives' lines are told apart from the group's,
  // the grid and the text.
  var colors = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
                "#17becf", "#bcbd22", "#0b6e4f"];
  var n = rec.drives.length;
  var zeros = rec.drives.map(function () { return 0; });
  var samples = [[0, zeros, zeros, 0]].concat(rec.samples);
  var haveData = rec.samples.length > 0 && rec.samples.every(function (s) { return s.length > 3; });
  var endS = Math.max(rec.end_ms / 1000, 0.1);
  samples.forEach(function (s) { endS = Math.max(endS, s[0] / 1000); });

  // Over each window of half a second that ends at a sample: each drive's MB/s of wall time,
  // the group's (its data, each block once: a mirror's second copy is not counted), and each
  // drive's MB per second of its own write time.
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
      speeds[d].push(nanos > 0 && bytes > 0 ? bytes / 1048576 / (nanos / 1e9) : null);
      sum += bytes / 1048576 / dt;
    }
    group.push(haveData ? (samples[i][3] - samples[j][3]) / 1048576 / dt : sum);
  }

  // Round steps: 1, 2 or 5 times a power of ten, about `count` of them over `span`.
  function niceStep(span, count) {
    var raw = Math.max(span, 1e-9) / count;
    var p = Math.pow(10, Math.floor(Math.log10(raw)));
    var m = raw / p;
    return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * p;
  }
  function roundText(v) { return String(Number(v.toPrecision(10))); }
  // A linear axis from 0 to the first round value at or above the largest.
  function linearAxis(values) {
    var top = 0;
    values.forEach(function (list) {
      list.forEach(function (v) { if (v !== null) top = Math.max(top, v); });
    });
    var step = niceStep(top > 0 ? top : 1, 4);
    var max = Math.max(step, Math.ceil(top / step - 1e-9) * step);
    var ticks = [];
    for (var k = 0; k * step <= max + step / 2; k++) ticks.push(k * step);
    return {ticks: ticks, at: function (v) { return v / max; }};
  }
  // A logarithmic axis over the round values (1, 2 and 5 times powers of ten) around the
  // values: a drive a hundred times slower than the others is drawn low, not on the floor.
  function logAxis(values) {
    var lo = Infinity, hi = 0;
    values.forEach(function (list) {
      list.forEach(function (v) {
        if (v !== null && v > 0) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
      });
    });
    if (!(hi > 0)) { lo = 1; hi = 10; }
    var marks = [];
    for (var e = Math.floor(Math.log10(lo)) - 1; e <= Math.ceil(Math.log10(hi)) + 1; e++) {
      [1, 2, 5].forEach(function (m) { marks.push(m * Math.pow(10, e)); });
    }
    var from = marks.filter(function (v) { return v <= lo; }).pop();
    var to = marks.filter(function (v) { return v >= hi; })[0];
    if (to <= from) to = from * 10;
    var ticks = marks.filter(function (v) { return v >= from * 0.999 && v <= to * 1.001; });
    var a = Math.log10(from), b = Math.log10(to);
    return {ticks: ticks, log: true,
            at: function (v) { return (Math.log10(Math.max(v, from)) - a) / (b - a); }};
  }

  function drawing(id) {
    var svg = document.getElementById(id);
    return function el(name, attrs, text, parent) {
      var e = document.createElementNS(NS, name);
      for (var k in attrs) e.setAttribute(k, attrs[k]);
      if (text !== undefined) e.textContent = text;
      (parent || svg).appendChild(e);
      return e;
    };
  }
  function x(s) { return L + (W - L - R) * s / endS; }
  var timeStep = niceStep(endS, 8);

  // The labels of the events and of the session's end, above the panels: each where its mark
  // is, turned to the left where it would run past the right edge, and put a row lower where
  // it would overlap one before it. Returns the height they take.
  function eventLabels(el, top) {
    var marks = rec.events.map(function (e) {
      return {s: e.ms / 1000, text: e.kind + (e.drive !== undefined ? " " + e.drive : "")};
    });
    marks.push({s: rec.end_ms / 1000, text: "session end"});
    marks.sort(function (a, b) { return a.s - b.s; });
    var rows = [];
    marks.forEach(function (m) {
      var t = el("text", {x: 0, y: 0, "class": "event-label"}, m.text);
      var w = t.getComputedTextLength();
      var left = x(m.s) + 3;
      if (left + w > W - R) left = x(m.s) - 3 - w;
      left = Math.max(L, Math.min(left, W - R - w));
      var row = 0;
      while (rows[row] && rows[row].some(function (span) {
        return left < span[1] + 6 && left + w + 6 > span[0];
      })) row++;
      (rows[row] = rows[row] || []).push([left, left + w]);
      t.setAttribute("x", left.toFixed(1));
      t.setAttribute("y", (top + 12 + 14 * row).toFixed(1));
    });
    return 14 * Math.max(rows.length, 1) + 6;
  }

  // One panel: its frame, grid and ticks, its lines, its title; `y0` its top.
  function panel(el, y0, h, axis, lines, title, unit) {
    var plotTop = y0, plotBottom = y0 + h;
    function y(v) { return plotBottom - h * axis.at(v); }
    var lastLabel = -Infinity;
    axis.ticks.forEach(function (v) {
      el("line", {x1: L, x2: W - R, y1: y(v), y2: y(v), "class": "grid"});
      if (Math.abs(y(v) - lastLabel) >= 12) {
        el("text", {x: L - 6, y: y(v) + 4, "text-anchor": "end", "class": "tick y-tick"},
           roundText(v));
        lastLabel = y(v);
      }
    });
    for (var t = 0; t <= endS + 1e-9; t += timeStep) {
      el("line", {x1: x(t), x2: x(t), y1: plotTop, y2: plotBottom, "class": "grid"});
    }
    rec.events.forEach(function (e) {
      var at = x(e.ms / 1000);
      el("line", {x1: at, x2: at, y1: plotTop, y2: plotBottom,
                  "class": "event " + e.kind.replace(/ /g, "-")});
    });
    var end = x(rec.end_ms / 1000);
    el("line", {x1: end, x2: end, y1: plotTop, y2: plotBottom, "class": "session-end"});
    lines.forEach(function (line) {
      var points = [];
      line.values.forEach(function (v, k) {
        if (v !== null) points.push(x(times[k]).toFixed(1) + "," + y(v).toFixed(1));
      });
      var attrs = {points: points.join(" "), "class": line.cls};
      if (line.color) attrs.stroke = line.color;
      if (line.drive !== undefined) attrs["data-drive"] = line.drive;
      el("polyline", attrs);
    });
    el("rect", {x: L, y: plotTop, width: W - L - R, height: h, "class": "frame"});
    el("text", {x: L + 6, y: plotTop + 14, "class": "panel-title"}, title);
    el("text", {x: 14, y: plotTop + h / 2, "class": "label", "text-anchor": "middle",
                transform: "rotate(-90 14 " + (plotTop + h / 2) + ")"}, unit);
  }
  function timeAxis(el, y0) {
    for (var t = 0; t <= endS + 1e-9; t += timeStep) {
      el("text", {x: x(t), y: y0 + 16, "text-anchor": "middle", "class": "tick x-tick"},
         roundText(t));
    }
    el("text", {x: (L + W - R) / 2, y: y0 + 34, "text-anchor": "middle", "class": "label"},
       "seconds");
  }
  function finish(id, height) {
    var svg = document.getElementById(id);
    svg.setAttribute("height", height);
    svg.setAttribute("viewBox", "0 0 " + W + " " + height);
  }

  var last = samples[samples.length - 1];
  var speed = rec.drives.map(function (dev, d) {
    return last[2][d] > 0 ? last[1][d] / 1048576 / (last[2][d] / 1e9) : null;
  });
  var slowest = -1;
  speed.forEach(function (v, d) {
    if (v !== null && (slowest < 0 || v < speed[slowest])) slowest = d;
  });
  var means = rec.drives.map(function (dev, d) { return last[1][d] / 1048576 / endS; });
  var groupMean = (haveData ? last[3] : last[1].reduce(function (a, b) { return a + b; }, 0)) /
                  1048576 / endS;

  // The throughput: the group's panel, then one panel a drive on one scale, all on one time
  // axis, so that drives drawing the same curve are each seen.
  var el = drawing("chart");
  var y0 = eventLabels(el, 0);
  panel(el, y0, GROUP_H, linearAxis([group]), [{values: group, cls: "group"}],
        "group: " + groupMean.toFixed(1) + " MB/s of data on average" +
        (haveData ? "" : " (the drives' sum)"), "MB/s");
  y0 += GROUP_H + GAP;
  var driveAxis = linearAxis(rates);
  rec.drives.forEach(function (dev, d) {
    panel(el, y0, DRIVE_H, driveAxis,
          [{values: rates[d], cls: "drive", color: colors[d % colors.length], drive: dev}],
          "drive " + dev + ": " + means[d].toFixed(1) + " MB/s on average", "MB/s");
    y0 += DRIVE_H + GAP;
  });
  timeAxis(el, y0 - GAP);
  finish("chart", y0 - GAP + AXIS_H);

  // How fast each drive takes what it is given: one panel a drive on one logarithmic scale.
  if (rec.kind === "backup") {
    var sp = drawing("speed");
    var speedAxis = logAxis(speeds);
    var top = 6;
    rec.drives.forEach(function (dev, d) {
      panel(sp, top, DRIVE_H, speedAxis,
            [{values: speeds[d], cls: "drive", color: colors[d % colors.length], drive: dev}],
            "drive " + dev + (speed[d] !== null ? ": writes at " + speed[d].toFixed(1) +
                              " MB/s of its write time" : "") +
            (n > 1 && d === slowest ? " (slowest)" : ""), "MB/s");
      top += DRIVE_H + GAP;
    });
    timeAxis(sp, top - GAP);
    finish("speed", top - GAP + AXIS_H);
  } else {
    document.getElementById("speed-part").style.display = "none";
  }

  var legend = document.getElementById("legend");
  function row(name, text) {
    var r = legend.insertRow();
    r.insertCell().textContent = name;
    r.insertCell().textContent = text;
  }
  rec.drives.forEach(function (dev, d) {
    row("drive " + dev, means[d].toFixed(1) + " MB/s on average" +
        (speed[d] !== null ? ", writes at " + speed[d].toFixed(1) + " MB/s of its write time" : "") +
        (n > 1 && d === slowest ? " (slowest)" : ""));
  });
  row("group", groupMean.toFixed(1) + " MB/s of data on average");
  document.body.setAttribute("data-drawn", "yes");
})();
)JS";

// The class names are the ones kScript gives its elements, so both must change together. An event
// kind "drive failed" becomes the class "drive-failed" and gets the red rule on top of the plain
// event one. The drive rule sets no stroke, because a CSS stroke would override the color the
// script puts in the stroke attribute. "fill: none" matters too: polylines are filled black by
// default, and the frame, drawn after the lines, would cover them. Label rows lie 14 units apart,
// so a much larger event-label font would make them overlap.
const char kStyle[] = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; }
svg { background: #fff; display: block; }
.grid { stroke: #eee; shape-rendering: crispEdges; }
.frame { fill: none; stroke: #bbbbbb; shape-rendering: crispEdges; }
.tick, .event-label { font-size: 11px; fill: #555; }
.label { font-size: 12px; fill: #333; }
.panel-title { font-size: 12px; fill: #333; }
.drive { fill: none; stroke-width: 2; shape-rendering: crispEdges; }
.group { fill: none; stroke: #222; stroke-width: 2.5; }
.event { stroke: #999; stroke-dasharray: 4 3; }
.event.drive-failed { stroke: #b22; }
.session-end { stroke: #222; stroke-dasharray: 2 2; }
td { padding: 0.1em 0.6em; }
)CSS";

}  // namespace

// Joins the style, empty drawing areas, the recording as JSON and the script into one HTML text
// that loads nothing else. No curve is computed here: the script does that when the page is
// opened, looking up the elements by id. Those ids (chart, legend, speed-part, speed, recording)
// must therefore match kScript, and the elements must come before it. The function touches no
// file; ChartCommand writes the result.
std::string ChartPage(const SessionRecording& r) {
  // The script reads this JSON by key and position. In a sample, item 0 is the time in ms, item 1
  // the bytes of each drive, item 2 the write nanoseconds of each drive and item 3, if present,
  // the group's data bytes. Bytes and nanoseconds are running totals, as the script subtracts one
  // sample from another. If a drive gains 52428800 bytes in 500 ms, that is 50 MB / 0.5 s = 100
  // MB/s; if 250000000 ns of it were write time, its own speed is 200 MB/s.
  std::string json = RecordingJson(r);
  // Inside a script element "</" would end it: JSON allows "<\/" for the same text.
  for (size_t at = 0; (at = json.find("</", at)) != std::string::npos; at += 3) {
    // Two characters become three, and the step of 3 goes past them: in "a</b" the match is at 1,
    // the text becomes "a<\/b" and the search resumes at 4, on the b. The sequence can occur only
    // inside a JSON string, where the escape is legal, and JSON.parse turns it back into the
    // original text.
    json.replace(at, 2, "<\\/");
  }
  // Goes into both the title element and the heading, for example "Session 3 on RAID device 1:
  // backup". It holds just numbers and fixed words, so it needs no HTML escaping; free text added
  // here would.
  const std::string title = "Session " + std::to_string(r.session) + " on RAID device " +
                            std::to_string(r.raid) + ": " + (r.writing ? "backup" : "restore");
  std::string page;
  // The charset is declared in the page because a file opened from disk has no HTTP header to name
  // it.
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  // title is a std::string and stands first, which makes the chain a string concatenation; two
  // leading literals could not be added.
  page += title + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" + title;
  // The figures in this text repeat constants of the script (windowMs = 500 and the divisor
  // 1048576), so change them together. The window reaches back to the latest sample at least 500
  // ms old: with steps of 100 ms, the point at 700 ms is measured from 200 ms. Near the start it
  // is shorter, as the point at 100 ms is measured from the zero sample the script puts in front.
  page +=
      "</h1>\n<p>Throughput of the group (its data: each block once, whatever the RAID level "
      "keeps of it) and of each drive, in MB (1048576 bytes) per second over half a second, "
      "from samples taken every 100 ms.</p>\n";
  // The height is a placeholder: finish() sets the height and viewBox once the panels are laid
  // out. With two drives and one row of labels that is 20 + 162 + 2 * 96 - 12 + 40 = 402. The
  // width stays, so it must equal W in the script. The table starts empty and gets a row for each
  // drive and one for the group.
  page +=
      "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"360\" "
      "viewBox=\"0 0 960 360\"></svg>\n<table id=\"legend\"></table>\n";
  // The div wraps text and drawing so that the script can hide both for a restore, which gets no
  // speed chart. On the logarithmic axis, drives at 3 and 150 MB/s get a scale from 2 to 200 and
  // lie at about 9% and 94% of the panel height; on a linear axis up to 150 the slow one would be
  // at 2%.
  page +=
      "<div id=\"speed-part\">\n<p>How fast each drive takes the blocks it is given: MB per "
      "second of its own write time, on a logarithmic scale. In a striped group every drive "
      "gets its share of each stream, so the group waits for the slowest, whose line is lowest "
      "here.</p>\n"
      "<svg id=\"speed\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" "
      "height=\"360\" viewBox=\"0 0 960 360\"></svg>\n</div>\n";
  // A script element of type application/json is not run, just kept as text for the script to
  // parse. Entities are not decoded inside it, so the JSON must go in without HTML escaping.
  page += "<script type=\"application/json\" id=\"recording\">" + json + "</script>\n";
  // The std::string is needed because a literal and a char array cannot be added. The script runs
  // as soon as the parser reaches it, so it has to stay last in the body, after the elements it
  // looks up. It sets data-drawn as its final step: an error on the way leaves the attribute
  // unset, which tells an incomplete drawing from a finished one.
  page += std::string("<script>") + kScript + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace tapeengine
