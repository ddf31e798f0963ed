// The choice of a RAID device's layout from its level, made once when the device is built.
#include "tapeengine/core/raid_layout.h"

#include <string>

namespace tapeengine {

Status MakeRaidLayout(const RaidConfig& config, std::unique_ptr<RaidLayout>* out) {
  switch (config.level) {
    case 0:
      *out = NewStripeLayout(config);
      return Status();
    case 1:
      *out = NewMirrorLayout(config);
      return Status();
    default:
      return Error(OXL_E_INVALID_ARGUMENT, "RAID device " + std::to_string(config.number) +
                                               " has level " + std::to_string(config.level) +
                                               "; only levels 0 and 1 exist");
  }
}

}  // namespace tapeengine
