// The default library of a new home.
#include "tapeengine/core/engine_config.h"

namespace tapeengine {

// Builds a configuration whose settings, storage and callbacks keep their EngineConfig defaults.
EngineConfig DefaultLibrary(const std::string& home) {
  EngineConfig c;
  c.home = home;
  c.devices.push_back({0, 0, 0, 0, 0, OXL_CLASS_CHANGER, "TRT     VIRTUAL CHANGER 0100"});
  for (uint16_t i = 1; i <= 4; ++i) {
    c.devices.push_back(
        {i, 0, 0, static_cast<uint8_t>(i), 0, OXL_CLASS_TAPE, "TRT     VIRTUAL TAPE    0100"});
  }
  // Drives 3 and 4 join no RAID device, so they are the plain groups TAPE3 and TAPE4.
  c.raids.push_back({0, 0, 64, {1, 2}});
  return c;
}

}  // namespace tapeengine
