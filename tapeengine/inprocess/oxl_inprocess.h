// The tape service interface (oxl.h) implemented in this process over an engine core, for
// tests that need a real engine without a daemon. Safe from many threads as the engine is.
#pragma once

#include "tapeengine/core/engine.h"

namespace tapeengine {

// The engine that the OXL functions of this library use from now on (not owned; null: none,
// and every operation then fails with OXL_E_SERVICE_NOT_RUNNING).
void SetInprocessEngine(Engine* engine);

}  // namespace tapeengine
