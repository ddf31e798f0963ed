// The new-volume step of a multi-volume archive: the next tape set of a group made ready in
// its drives' magazines, for the autoloader to load when the tape set in the drives fills up.
#include <string>

#include "tapeengine/core/engine.h"

namespace tapeengine {

Status Engine::StockNextTapeSet(std::string_view group, std::string* report) {
  const int number = RaidOfGroup(group);
  RaidDevice* r = FindGroup(group);
  if (r == nullptr) {
    return number >= 0 ? NoRaid(static_cast<uint16_t>(number))
                       : Error(OXL_E_NO_SUCH_GROUP, "no group " + std::string(group));
  }
  std::lock_guard lock(mu_);
  if (Status s = BusyLocked(*r); !s.ok()) return s;
  if (r->connected > 0) {
    return Error(OXL_E_GROUP_BUSY, std::string(group) + " is connected: its tape set is in use");
  }
  std::string text;
  bool added = false;
  for (Drive* d : r->members) {
    if (d->emptyBySetting) {
      return Error(OXL_E_NO_TAPE, "the magazine of drive " + std::to_string(d->device.number) +
                                      " is set to stay empty");
    }
    // The slot the next enumeration loads once the tape set in the drive is let go.
    const size_t next = d->loaded >= 0 ? static_cast<size_t>(d->loaded) + 1
                                       : static_cast<size_t>(d->nextSlot < 0 ? 0 : d->nextSlot);
    const std::string drive = "drive " + std::to_string(d->device.number);
    if (next < d->magazine.size()) {
      text += drive + ": slot " + std::to_string(next) + " is next\n";
      continue;
    }
    const size_t slot = d->magazine.size();
    const std::string file = CartridgePath(d->device.number, slot);
    std::unique_ptr<Cartridge> c;
    if (Status s = Cartridge::Create(*config_.storage, file, NewLabel("BLANK", 0), &c); !s.ok()) {
      return s;
    }
    Watch(*c);
    d->magazine.push_back(std::move(c));
    added = true;
    text += drive + ": slot " + std::to_string(slot) + " is next, a new blank cartridge: " + file +
            "\n";
  }
  if (added) {
    if (Status s = SaveMagazinesLocked(); !s.ok()) return s;
  }
  *report = std::move(text);
  return Status();
}

}  // namespace tapeengine
