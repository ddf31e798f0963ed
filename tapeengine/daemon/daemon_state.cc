// The daemon's state as the text of `tapeengine status` and as JSON.
#include "tapeengine/daemon/daemon_state.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tapeengine {
namespace {

// Local time as the daemon's log writes it; "an unknown time" for 0.
std::string TimeText(int64_t seconds) {
  // Zero or a negative value counts as not recorded, so 1970 is not shown as a real time.
  if (seconds <= 0) return "an unknown time";
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Takes a fraction, not a percentage: 0.375 gives "37.5%".
std::string Percent(double part) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", part * 100);
  return text;
}

// Fraction of the capacity in use, 0 when the capacity is 0 so that nothing is divided by it. It
// is not capped at 1.
double Fill(const DaemonState::Drive& d) {
  return d.capacity > 0 ? static_cast<double>(d.bytes) / static_cast<double>(d.capacity) : 0;
}

// What ails each member, for the text: "drive 4 failed since ...", "drive 3 lacks sessions",
// "drive 2 being rebuilt from drive 1, 45%".
std::string HealthDetails(const DaemonState::Raid& r) {
  std::string t;
  // Puts ", " between parts only, so the result is empty when no member has anything to tell;
  // FormatStatusText leaves out the colon then.
  auto add = [&t](const std::string& part) { t += (t.empty() ? "" : ", ") + part; };
  for (const DaemonState::Member& m : r.members) {
    const std::string drive = "drive " + std::to_string(m.device);
    // The three checks are independent: a member that is both failed and lacking sessions gets a
    // part for each.
    if (m.rebuilding) {
      // The cast cuts the fraction off, so 0.999 shows as 99% and 100% appears only once progress
      // reaches 1.
      add(drive + " being rebuilt from drive " + std::to_string(r.rebuildFrom) + ", " +
          std::to_string(static_cast<int>(r.progress * 100)) + "% done");
    }
    if (m.failed) add(drive + " failed since " + TimeText(m.failedSince));
    if (m.lacking) add(drive + " lacks sessions the others hold");
  }
  return t;
}

}  // namespace

// One word for the whole RAID device, the worst condition first: a device that does not survive is
// "failed" even while a member is being rebuilt, and a running rebuild hides "degraded". The text
// and the JSON both take the word from here, so they agree.
std::string HealthWord(const DaemonState::Raid& r) {
  bool rebuilding = false, ailing = false;
  for (const DaemonState::Member& m : r.members) {
    rebuilding = rebuilding || m.rebuilding;
    ailing = ailing || m.failed || m.lacking;
  }
  if (!r.survives) return "failed";
  if (rebuilding) return "rebuilding";
  return ailing ? "degraded" : "healthy";
}

std::string FormatStatusText(const DaemonState& s) {
  std::string t;
  t += "home: " + s.home + "\n";
  t += "daemon pid: " + std::to_string(s.pid) + "\n";
  // An empty counter name means none are published; countersMissing then says why.
  t += s.counters.empty() ? "counters: no counters published (" + s.countersMissing + ")\n"
                          : "counters: " + s.counters + "\n";
  t += "drives:\n";
  for (const DaemonState::Drive& d : s.drives) {
    t += "  device " + std::to_string(d.device) + " (" + d.inquiry + ")";
    if (d.changer) {
      t += " changer\n";
      // A changer holds no cartridge and has no fill or block counts, so its line ends here.
      continue;
    }
    if (d.cartridge) {
      // The shift rounds down to whole MiB while the percentage uses the exact bytes: 1572864
      // bytes of 4194304 read "1 MiB of 4 MiB (37.5%)".
      t += ": " + *d.cartridge + ", " + std::to_string(d.bytes >> 20) + " MiB";
      if (d.capacity > 0) {
        t += " of " + std::to_string(d.capacity >> 20) + " MiB (" + Percent(Fill(d)) + ")";
      }
    } else {
      t += ": no cartridge loaded";
    }
    // Left out when CollectState found no drive object for the device; a count of 0 is still
    // printed.
    if (d.blocksRead) t += ", " + std::to_string(*d.blocksRead) + " blocks read";
    if (d.writeDelayMs > 0) t += ", slowed: " + std::to_string(d.writeDelayMs) + " ms a block";
    if (d.failed) t += ", FAILED since " + TimeText(d.failedSince);
    t += "\n";
  }
  t += "RAID devices: " + std::to_string(s.raidCount) + "\n";
  for (const DaemonState::Raid& r : s.raids) {
    t += "  RAID " + std::to_string(r.number) + ": level " + std::to_string(r.level) + ", drives";
    for (uint16_t d : r.drives) t += " " + std::to_string(d);
    const std::string details = HealthDetails(r);
    t += "; " + HealthWord(r) + (details.empty() ? "" : ": " + details);
    // Session number 0 stands for no session; the JSON gives null for it.
    if (r.lastSession != 0) {
      t += "; last session " + std::to_string(r.lastSession) + " " + r.lastSessionState;
    }
    // A rebuild is told with the member it writes; anything else that runs, here.
    const bool rebuilding = std::any_of(r.members.begin(), r.members.end(),
                                        [](const DaemonState::Member& m) { return m.rebuilding; });
    if (!r.busy.empty() && !rebuilding) {
      t += "; busy " + r.busy + ", " + std::to_string(static_cast<int>(r.progress * 100)) + "%";
    }
    t += "\n";
  }
  for (const DaemonState::Unusable& u : s.unusable) {
    t += "  RAID " + std::to_string(u.number) + ": unusable: " + u.why + "\n";
  }
  // May be smaller than the number of handle lines below, since handles without a live client are
  // listed but not counted.
  t += "clients: " + std::to_string(s.clients) + "\n";
  for (const DaemonState::Client& c : s.handles) {
    t += "  handle " + std::to_string(c.id) + " \"" + c.name +
         "\": " + std::to_string(c.buffersHeld) + " buffers held, " +
         std::to_string(c.buffersFree) + " free, " + std::to_string(c.buffersWaiting) +
         " waiting to be written";
    // Tested first because CollectState lists a closing handle as not connected too, and the
    // closing is the more telling of the two.
    if (c.closing) {
      t += "; being closed";
    } else if (!c.connected) {
      t += "; no client connected";
    }
    t += "\n";
  }
  t += "buffers: " + std::to_string(s.buffersPerClient) + " a client, " +
       std::to_string(s.buffersWaiting) + " waiting to be written in all\n";
  return t;
}

// Gives the same state for programs, on a single line: sizes are numbers, progress and fill are
// fractions, and what is unknown or does not apply is null, so a reader can tell it from 0.
std::string FormatStatusJson(const DaemonState& s) {
  using nlohmann::json;
  // A time is given only for a member or drive that is failed now and whose time is known; null
  // covers both other cases. Both branches are wrapped in json to give the conditional one type.
  auto since = [](bool failed, int64_t at) { return failed && at > 0 ? json(at) : json(nullptr); };
  json drives = json::array();
  for (const DaemonState::Drive& d : s.drives) {
    // A changer's object has these three keys only; readers must check "changer" before they look
    // for the others.
    json j = {{"device", d.device}, {"inquiry", d.inquiry}, {"changer", d.changer}};
    if (!d.changer) {
      j["cartridge"] = d.cartridge ? json(*d.cartridge) : json(nullptr);
      j["mib"] = d.bytes >> 20;
      j["capacity_mib"] = d.capacity >> 20;
      // Fill alone would give 0 here, which could not be told from an empty cartridge, so a
      // missing cartridge or unknown capacity becomes null.
      j["fill"] = d.cartridge && d.capacity > 0 ? json(Fill(d)) : json(nullptr);
      j["blocks_read"] = d.blocksRead ? json(*d.blocksRead) : json(nullptr);
      j["failed"] = d.failed;
      j["failed_since"] = since(d.failed, d.failedSince);
      j["slowed_ms"] = d.writeDelayMs;
    }
    drives.push_back(std::move(j));
  }
  json raids = json::array();
  for (const DaemonState::Raid& r : s.raids) {
    json members = json::array();
    for (const DaemonState::Member& m : r.members) {
      members.push_back({{"device", m.device},
                         {"failed", m.failed},
                         {"failed_since", since(m.failed, m.failedSince)},
                         {"lacking", m.lacking},
                         {"rebuilding", m.rebuilding}});
    }
    // Stays null unless a member is being rebuilt. There is room for one rebuild: with several
    // members marked, the last one is kept, while the text names each.
    json rebuild = nullptr;
    for (const DaemonState::Member& m : r.members) {
      if (m.rebuilding) {
        rebuild = {{"drive", m.device}, {"from", r.rebuildFrom}, {"progress", r.progress}};
      }
    }
    // "busy" and "progress" are null together when nothing runs. Unlike the text, which leaves out
    // the busy part during a rebuild, both are filled here whenever an operation is named.
    raids.push_back({{"number", r.number},
                     {"level", r.level},
                     {"drives", r.drives},
                     {"health", HealthWord(r)},
                     {"members", std::move(members)},
                     {"rebuild", std::move(rebuild)},
                     {"busy", r.busy.empty() ? json(nullptr) : json(r.busy)},
                     {"progress", r.busy.empty() ? json(nullptr) : json(r.progress)},
                     {"last_session", r.lastSession == 0 ? json(nullptr)
                                                         : json{{"number", r.lastSession},
                                                                {"state", r.lastSessionState}}}});
  }
  json unusable = json::array();
  for (const DaemonState::Unusable& u : s.unusable) {
    unusable.push_back({{"number", u.number}, {"why", u.why}});
  }
  json handles = json::array();
  for (const DaemonState::Client& c : s.handles) {
    // "connected" and "closing" are passed on as they are, where the text prints only one remark;
    // a handle whose client is gone but whose close has not begun has both false.
    handles.push_back({{"id", c.id},
                       {"name", c.name},
                       {"buffers_held", c.buffersHeld},
                       {"buffers_free", c.buffersFree},
                       {"buffers_waiting", c.buffersWaiting},
                       {"connected", c.connected},
                       {"closing", c.closing}});
  }
  // Exactly one of "counters" and "counters_missing" is not null, chosen by whether a counter name
  // is set. The arrays built above are moved in and must not be used after this.
  json doc = {{"home", s.home},
              {"pid", s.pid},
              {"counters", s.counters.empty() ? json(nullptr) : json(s.counters)},
              {"counters_missing", s.counters.empty() ? json(s.countersMissing) : json(nullptr)},
              {"drives", std::move(drives)},
              {"raid_devices", std::move(raids)},
              {"unusable_raid_devices", std::move(unusable)},
              {"clients", s.clients},
              {"handles", std::move(handles)},
              {"buffers", {{"per_client", s.buffersPerClient}, {"waiting", s.buffersWaiting}}}};
  // Names and paths are bytes as they came: invalid UTF-8 is replaced rather than refused.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tapeengine
