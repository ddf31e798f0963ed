// The daemon's state as the text of `tapeengine status` and as JSON.
#include "tapeengine/daemon/daemon_state.h"

#include <nlohmann/json.hpp>

namespace tapeengine {

std::string FormatStatusText(const DaemonState& s) {
  std::string t;
  t += "home: " + s.home + "\n";
  t += "daemon pid: " + std::to_string(s.pid) + "\n";
  t += s.counters.empty() ? "counters: no counters published (" + s.countersMissing + ")\n"
                          : "counters: " + s.counters + "\n";
  t += "drives:\n";
  for (const DaemonState::Drive& d : s.drives) {
    t += "  device " + std::to_string(d.device) + " (" + d.inquiry + ")";
    if (d.changer) {
      t += " changer\n";
      continue;
    }
    if (d.cartridge) {
      t += ": " + *d.cartridge + ", " + std::to_string(d.bytes >> 20) + " MiB";
    } else {
      t += ": no cartridge loaded";
    }
    if (d.blocksRead) t += ", " + std::to_string(*d.blocksRead) + " blocks read";
    if (d.failed) t += ", FAILED";
    t += "\n";
  }
  t += "RAID devices: " + std::to_string(s.raidCount) + "\n";
  for (const DaemonState::Raid& r : s.raids) {
    t += "  RAID " + std::to_string(r.number) + ": level " + std::to_string(r.level) + ", drives";
    for (uint16_t d : r.drives) t += " " + std::to_string(d);
    if (r.lastSession != 0) {
      t += "; last session " + std::to_string(r.lastSession) + " " + r.lastSessionState;
    }
    if (!r.busy.empty()) {
      t += "; busy " + r.busy + ", " + std::to_string(static_cast<int>(r.progress * 100)) + "%";
    }
    t += "\n";
  }
  for (const DaemonState::Unusable& u : s.unusable) {
    t += "  RAID " + std::to_string(u.number) + ": unusable: " + u.why + "\n";
  }
  t += "clients: " + std::to_string(s.clients) + "\n";
  for (const DaemonState::Client& c : s.handles) {
    t += "  handle " + std::to_string(c.id) + " \"" + c.name + "\", " +
         std::to_string(c.buffersHeld) + " buffers held\n";
  }
  t += "buffers: " + std::to_string(s.buffers) + ", free " + std::to_string(s.buffersFree) +
       ", waiting to be written " + std::to_string(s.buffersWaiting) + "\n";
  return t;
}

std::string FormatStatusJson(const DaemonState& s) {
  using nlohmann::json;
  json drives = json::array();
  for (const DaemonState::Drive& d : s.drives) {
    json j = {{"device", d.device}, {"inquiry", d.inquiry}, {"changer", d.changer}};
    if (!d.changer) {
      j["cartridge"] = d.cartridge ? json(*d.cartridge) : json(nullptr);
      j["mib"] = d.bytes >> 20;
      j["blocks_read"] = d.blocksRead ? json(*d.blocksRead) : json(nullptr);
      j["failed"] = d.failed;
    }
    drives.push_back(std::move(j));
  }
  json raids = json::array();
  for (const DaemonState::Raid& r : s.raids) {
    raids.push_back({{"number", r.number},
                     {"level", r.level},
                     {"drives", r.drives},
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
    handles.push_back({{"id", c.id}, {"name", c.name}, {"buffers_held", c.buffersHeld}});
  }
  json doc = {
      {"home", s.home},
      {"pid", s.pid},
      {"counters", s.counters.empty() ? json(nullptr) : json(s.counters)},
      {"counters_missing", s.counters.empty() ? json(s.countersMissing) : json(nullptr)},
      {"drives", std::move(drives)},
      {"raid_devices", std::move(raids)},
      {"unusable_raid_devices", std::move(unusable)},
      {"clients", s.clients},
      {"handles", std::move(handles)},
      {"buffers", {{"count", s.buffers}, {"free", s.buffersFree}, {"waiting", s.buffersWaiting}}}};
  // Names and paths are bytes as they came: invalid UTF-8 is replaced rather than refused.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tapeengine
