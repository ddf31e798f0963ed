#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test with one preset
# (default when none is given; tsan builds the engine, daemon and tool suites only and leaves out
# the tests labelled slow, the full-size stories that the other presets run). Warnings are
# errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
cmake --preset "$preset" -DTRT_WERROR=ON
targets=()
skip=()
if [[ $preset == tsan ]]; then
  # The thread sanitizer build covers the engine, the daemon and the tools' suites (the
  # programs those tests run come along as their dependencies).
  targets=(--target tapeengine_core_tests tapeengine_wire_tests tapeengine_daemon_tests
           oxl_inprocess_tests daemon_tests daemon_kill_tests morvane_daemon_tests
           tapetests_tests tapetests_engine_tests shell_tests toolbase_tests raidadmin_tests
           installer_tests monitor_tests raid_operations_tests engine_views_tests
           rmtserver_tests rmtserver_engine_tests rmtserver_tar_tests)
  skip=(-LE slow)
fi
cmake --build --preset "$preset" "${targets[@]}"
# Test programs that were not built stand in ctest's list as placeholders: left out.
ctest --preset "$preset" -j2 -E '_NOT_BUILT$' "${skip[@]}"
