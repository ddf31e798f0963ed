// The operator's commands on a running engine: fail and repair drives, load blank cartridges,
// and the magazine list.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tapeengine/core/engine.h"

namespace tapeengine {
namespace {

Status NoDrive(uint16_t device) {
  return Error(OXL_E_NO_SUCH_DEVICE, "device " + std::to_string(device) + " is no tape drive");
}

}  // namespace

// Does not take mu_: the magazine list reads the flag through an atomic load, so a drive can be
// failed or repaired while another call holds the lock.
Status Engine::SetDriveState(uint16_t device, bool failed) {
  Drive* d = FindDrive(device);
  if (d == nullptr) return NoDrive(device);
  d->SetFailed(failed);
  return Status();
}

Status Engine::SetDriveDelay(uint16_t device, uint32_t ms) {
  Drive* d = FindDrive(device);
  if (d == nullptr) return NoDrive(device);
  // Relaxed order is enough for a lone number: no other data is published along with it.
  d->writeDelayMs.store(ms, std::memory_order_relaxed);
  return Status();
}

// Appends a blank cartridge to the drive's magazine and puts it in the drive at once, whereas
// StockNextTapeSet leaves the loaded slot alone. *path is set only on success.
Status Engine::LoadBlank(uint16_t device, std::string* path) {
  Drive* d = FindDrive(device);
  if (d == nullptr) return NoDrive(device);
  std::lock_guard lock(mu_);
  if (d->emptyBySetting) {
    return Error(OXL_E_NO_TAPE,
                 "the magazine of drive " + std::to_string(device) + " is set to stay empty");
  }
  // A drive may belong to a RAID device or form a plain group, so both lists are searched.
  // Changing d->loaded under a connected group would swap the cartridge it is using.
  for (const auto* devices : {&raids_, &plains_}) {
    for (const auto& r : *devices) {
      bool member = false;
      for (const Drive* m : r->members) member = member || m == d;
      if (member && r->connected > 0) {
        return Error(OXL_E_GROUP_BUSY,
                     (devices == &plains_ ? "the group of drive " + std::to_string(device)
                                          : "RAID device " + std::to_string(r->config.number) +
                                                " with drive " + std::to_string(device)) +
                         " is connected");
      }
      if (Status s = member ? BusyLocked(*r) : Status(); !s.ok()) return s;
    }
  }
  // Slots count from 0, so the old size is the new index: with slots 0 to 3 present, drive 2 gets
  // slot 4, file drive2-4.cart.
  const size_t slot = d->magazine.size();
  const std::string file = CartridgePath(device, slot);
  std::unique_ptr<Cartridge> c;
  if (Status s = Cartridge::Create(*config_.storage, file, NewLabel("BLANK", 0), &c); !s.ok()) {
    return s;
  }
  Watch(*c);
  d->magazine.push_back(std::move(c));
  const int before = d->loaded;
  // Set before the save, so that the state written already names the new slot; the old value is
  // kept for a save that fails.
  d->loaded = static_cast<int>(slot);
  if (Status s = SaveMagazinesLocked(); !s.ok()) {
    // The file stays as a blank cartridge of the magazine; the drive keeps what it held.
    d->loaded = before;
    return s;
  }
  *path = file;
  return Status();
}

// Holds mu_ for the whole list, so no cartridge is added or loaded between two lines of it.
std::string Engine::MagazineText() {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& d : drives_) {
    if (d->magazine.empty()) {
      text += "drive " + std::to_string(d->device.number) + ": magazine empty\n";
    }
    for (size_t slot = 0; slot < d->magazine.size(); ++slot) {
      const Cartridge& c = *d->magazine[slot];
      const CartridgeLabel l = c.label();
      // The extra zeroed byte ends the string even when the label's name fills its whole field.
      char name[sizeof l.tapeName + 1] = {};
      std::memcpy(name, l.tapeName, sizeof l.tapeName);
      uint16_t last = c.LastSession();
      const uint64_t capacity = c.CapacityOr(this->capacity());
      char line[256];
      // A negative d->loaded matches no slot, so nothing is marked as in the drive. A log of 512
      // MiB on a capacity of 2048 MiB shows 25.0%; a capacity of 0 shows 0.0% instead of dividing
      // by zero.
      std::snprintf(
          line, sizeof line,
          "drive %u slot %zu%s: \"%s\" sequence %d, sessions to %u, %" PRIu64
          " bytes (%.1f%% of %" PRIu64 " MiB)%s\n",
          d->device.number, slot, static_cast<int>(slot) == d->loaded ? " [in drive]" : "", name,
          static_cast<int>(l.sequence), last, c.LogBytes(),
          capacity > 0 ? 100.0 * static_cast<double>(c.LogBytes()) / static_cast<double>(capacity)
                       : 0.0,
          capacity >> 20, d->failed.load() ? ", drive FAILED" : "");
      text += line;
    }
  }
  return text;
}

}  // namespace tapeengine
