#!/usr/bin/env bash
# Compares GNU tar through tapeengine-rmt to RAID device 0 of the tape engine with the same tar
# through Debian's rmt-tar to a plain file on the same filesystem: the same protocol, the same
# client, one file of random bytes.
#
#   scripts/bench-rmt.sh [DIR] [ROUNDS] [MIB]
#
# DIR: where the engine home, the plain archive and the files go (default /tmp). ROUNDS: how
# many times the two sides alternate (default 5; odd rounds start with the engine, even ones
# with the plain file). MIB: size of the file archived (default 2048). Expects the build in
# build/default (another build directory: TRT_BUILD=DIR); builds nothing.
#
# Each round times `tar -cf` of the file on both sides, then drops the page cache (when allowed)
# and times `tar -xf` of it on both sides, from the outside (the client starting its server
# over the remote shell wrapper included). The engine's side rewinds its tape first (not timed),
# so each archive is written at the beginning of the tape. The daemon syncs its cartridges when
# a file ends (the file mark); rmt-tar does not sync its file, so the plain side is timed with a
# `sync` after tar, so that both have their archive on disk when the clock stops. Prints every
# round's seconds and MB/s and the ratio engine/plain of throughput, then the medians.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TRT_BUILD:-$root/build/default}"
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
bin="$build/bin"
base="${1:-/tmp}"
rounds="${2:-5}"
mib="${3:-2048}"
reference=/usr/sbin/rmt-tar

for tool in "$bin/tapeengine" "$bin/tapeengine-rmt" "$reference"; do
  [[ -x "$tool" ]] || { echo "bench-rmt: $tool is missing (scripts/setup.sh, then build)" >&2; exit 2; }
done
command -v tar >/dev/null || { echo "bench-rmt: tar is not installed" >&2; exit 2; }

work="$(mktemp -d "$base/bench-rmt.XXXXXX")"
home="$work/home"
export TAPEENGINE_HOME="$home"
export TAPEENGINE_RMT_STATE="$work/rmt-state"
cleanup() {
  "$bin/tapeengine" --home "$home" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src" "$work/out"
printf '#!/bin/sh\nexec "%s"\n' "$bin/tapeengine-rmt" >"$work/rsh-engine"
printf '#!/bin/sh\nexec "%s"\n' "$reference" >"$work/rsh-plain"
chmod +x "$work/rsh-engine" "$work/rsh-plain"
echo "bench-rmt: writing $mib MiB of random bytes to $work/src/data"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/src/data"
bytes=$(stat -c %s "$work/src/data")
"$bin/tapeengine" start >/dev/null

dropped="yes"
drop_caches() {
  sync
  if ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    dropped="no (not allowed: reads may come from the page cache)"
  fi
}
now() { date +%s.%N; }
engine_tar() { tar --rsh-command="$work/rsh-engine" "$@"; }
plain_tar() { tar --rsh-command="$work/rsh-plain" "$@"; }

# Each prints its seconds.
write_engine() {
  mt_rewind
  local t0; t0=$(now)
  engine_tar -cf localhost:RGROUP0 -C "$work/src" data
  awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f\n", a - b}'
}
write_plain() {
  rm -f "$work/plain.tar"
  local t0; t0=$(now)
  plain_tar -cf "localhost:$work/plain.tar" -C "$work/src" data
  sync "$work/plain.tar"
  awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f\n", a - b}'
}
read_engine() {
  rm -rf "$work/out"/*
  mt_rewind
  local t0; t0=$(now)
  engine_tar -xf localhost:RGROUP0 -C "$work/out"
  awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f\n", a - b}'
}
read_plain() {
  rm -rf "$work/out"/*
  local t0; t0=$(now)
  plain_tar -xf "localhost:$work/plain.tar" -C "$work/out"
  awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.3f\n", a - b}'
}
mt_rewind() {
  # GNU mt if installed, else tar's own client has no rewind: the protocol by hand.
  if command -v mt-gnu >/dev/null; then
    mt-gnu --rsh-command="$work/rsh-engine" -f localhost:RGROUP0 rewind
  else
    printf 'ORGROUP0\n0\nI6\n1\nC\n' | "$bin/tapeengine-rmt" >/dev/null
  fi
}
check_output() {
  cmp "$work/src/data" "$work/out/data" || { echo "bench-rmt: extracted file differs" >&2; exit 1; }
}
mbps() { awk -v n="$bytes" -v s="$1" 'BEGIN {printf "%.1f", n / 1000000 / s}'; }
# Engine throughput over plain: plain seconds over engine seconds.
ratio() { awk -v e="$1" -v p="$2" 'BEGIN {printf "%.3f", p / e}'; }
median() { sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

write_ratios=() read_ratios=()
printf '%-6s %-6s %10s %10s %10s %10s %8s\n' round op engine-s plain-s engine-MB/s plain-MB/s ratio
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    we=$(write_engine); wp=$(write_plain)
  else
    wp=$(write_plain); we=$(write_engine)
  fi
  if ((r % 2)); then
    drop_caches; re=$(read_engine); check_output
    drop_caches; rp=$(read_plain); check_output
  else
    drop_caches; rp=$(read_plain); check_output
    drop_caches; re=$(read_engine); check_output
  fi
  wr=$(ratio "$we" "$wp"); rr=$(ratio "$re" "$rp")
  write_ratios+=("$wr"); read_ratios+=("$rr")
  printf '%-6s %-6s %10.2f %10.2f %10s %10s %8s\n' "$r" "tar -c" "$we" "$wp" "$(mbps "$we")" "$(mbps "$wp")" "$wr"
  printf '%-6s %-6s %10.2f %10.2f %10s %10s %8s\n' "$r" "tar -x" "$re" "$rp" "$(mbps "$re")" "$(mbps "$rp")" "$rr"
done
echo "page cache dropped before reads: $dropped"
echo "median ratio tar -c (engine/plain throughput): $(printf '%s\n' "${write_ratios[@]}" | median)"
echo "median ratio tar -x (engine/plain throughput): $(printf '%s\n' "${read_ratios[@]}" | median)"
