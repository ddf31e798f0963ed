#!/usr/bin/env bash
# How long the tape engine daemon takes to start on a home whose cartridges hold a large library,
# against a home whose cartridges are blank: the daemon reads its cartridges when it starts, so
# what it reads of them is what its start-up grows with.
#
#   scripts/bench-startup.sh [DIR] [ROUNDS] [SESSIONS]
#
# DIR: where the two homes go (default /tmp; the library takes about 125 MiB there). ROUNDS: how
# many times the two starts alternate (default 5); each round is printed and the medians count.
# SESSIONS: backups that make the library (default 5), each `morvane -b1 -n4 -c65536` on the
# default RAID 0 of two drives: 262144 blocks, so five sessions hold over 1.3 million records.
# Compression is on (`tapeengine --compression on`), so morvane's test blocks take some hundred
# bytes each on the cartridges. Expects the build in build/default (another: TRT_BUILD=DIR);
# builds nothing.
#
# A start is timed from `tapeengine start` until `tapeengine status` answers (start returns once
# the daemon serves its socket, so the status is the proof). Each round starts both homes once
# with the page cache dropped before (cold; where dropping it is allowed) and once more right
# after (warm), stopping the daemon after each start. The record count comes from
# `tapeengine check` of every cartridge of the library.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TRT_BUILD:-$root/build/default}"
bin="$build/bin"
base="${1:-/tmp}"
rounds="${2:-5}"
sessions="${3:-5}"
for tool in "$bin/morvane" "$bin/tapeengine"; do
  [[ -x "$tool" ]] || { echo "bench-startup: $tool is missing (build $build first)" >&2; exit 2; }
done

work="$(mktemp -d "$base/bench-startup.XXXXXX")"
cleanup() {
  for h in empty library; do "$bin/tapeengine" --home "$work/$h" stop >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

dropped="yes"
drop_caches() {
  sync
  if ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    dropped="no (not allowed to write /proc/sys/vm/drop_caches: cold starts read from the page cache)"
  fi
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
engine() { "$bin/tapeengine" --home "$work/$1" "${@:2}"; }

# Starts the daemon of HOME and waits until it answers; sets START (seconds). Stops it again.
timed_start() {
  local home="$1" t0 t1
  t0="$(now)"
  engine "$home" --compression on start >/dev/null
  until engine "$home" status >/dev/null 2>&1; do :; done
  t1="$(now)"
  engine "$home" stop >/dev/null
  START="$(calc %.3f "$t1 - $t0")"
}

# The library: sessions of four streams written with compression on.
mkdir -p "$work/library.run"
engine library --compression on start >/dev/null
for ((s = 1; s <= sessions; s++)); do
  (cd "$work/library.run" && TAPEENGINE_HOME="$work/library" \
    "$bin/morvane" -b1 -n4 -c65536 -d0 -g0 >"backup$s.out" 2>&1 </dev/null) || {
    echo "bench-startup: backup $s of the library failed:" >&2
    tail -20 "$work/library.run/backup$s.out" >&2
    exit 1
  }
done
engine library stop >/dev/null
# The empty home: the default library with blank cartridges, created by a first start.
engine empty --compression on start >/dev/null
engine empty stop >/dev/null

records=0
for cart in "$work"/library/cartridges/*.cart; do
  n="$(engine library check "$cart" | sed -n 's/^\([0-9]*\) records,.*/\1/p')"
  records=$((records + ${n:-0}))
done
echo "library: $sessions sessions of 4 streams x 65536 blocks, $records records," \
  "$(du -sm "$work/library/cartridges" | cut -f1) MiB of cartridges (compression on)"
echo "filesystem: $(df -P "$work" | awk 'NR == 2 { print $1 " on " $6 }')"
echo "load before: $(uptime)"

ec=() lc=() ew=() lw=()
for ((round = 1; round <= rounds; round++)); do
  declare -A C W
  for h in empty library; do
    drop_caches
    timed_start "$h"
    C[$h]=$START
    timed_start "$h"
    W[$h]=$START
  done
  r1="$(calc %.1f "${C[library]} / ${C[empty]}")"
  r2="$(calc %.1f "${W[library]} / ${W[empty]}")"
  printf "round %d: cold start empty %7s s, library %7s s (%sx); warm start empty %7s s, library %7s s (%sx)\n" \
    "$round" "${C[empty]}" "${C[library]}" "$r1" "${W[empty]}" "${W[library]}" "$r2"
  ec+=("${C[empty]}") lc+=("${C[library]}") ew+=("${W[empty]}") lw+=("${W[library]}")
done
echo "load after: $(uptime)"
echo "page cache dropped before each cold start: $dropped"
mec="$(echo "${ec[*]}" | median)" mlc="$(echo "${lc[*]}" | median)"
mew="$(echo "${ew[*]}" | median)" mlw="$(echo "${lw[*]}" | median)"
echo "cold start, median: empty home ${mec} s, library of $records records ${mlc} s:" \
  "$(calc %.1f "$mlc / $mec")x"
echo "warm start, median: empty home ${mew} s, library of $records records ${mlw} s:" \
  "$(calc %.1f "$mlw / $mew")x"
