#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs the packages, builds (preset default),
# starts the tape engine on the default home unless one runs there already, runs
# `morvane -q -d0 -g0` against it, shows where the logs are, and stops the engine if this
# script started it. Exit status: morvane's.
#   MAIN_JOB_DIR  where morvane runs and writes its log (default build/default/main-job)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/setup.sh
cmake --preset default
cmake --build --preset default

bin="$repo/build/default/bin"
run_dir=${MAIN_JOB_DIR:-$repo/build/default/main-job}
mkdir -p "$run_dir"

started=0
if ! "$bin/tapeengine" status >/dev/null 2>&1; then
  "$bin/tapeengine" start
  started=1
fi
stop_engine() {
  if ((started)); then "$bin/tapeengine" stop; fi
}
trap stop_engine EXIT

status=0
(cd "$run_dir" && "$bin/morvane" -q -d0 -g0) || status=$?

log=$(ls -t "$run_dir"/morvane*.log 2>/dev/null | head -n 1 || true)
echo "main-job: morvane ended with status $status"
echo "main-job: morvane log: ${log:-none written in $run_dir}"
engine_home=$("$bin/tapeengine" status 2>/dev/null | sed -n 's/^home: //p' || true)
if [[ -n $engine_home ]]; then echo "main-job: engine log: $engine_home/tapeengine.log"; fi
exit "$status"
