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
# so each archive is written at the beginning of the tape, which erases the tape set (timed);
# the plain side writes over the archive of the round before (rmt-tar truncates it, timed). The daemon syncs its cartridges when
# a file ends (the file mark); rmt-tar does not sync its file, so the plain side is timed with a
# `sync` after tar, so that both have their archive on disk when the clock stops. Prints every
# round's seconds and MB/s, the ratio engine/plain of throughput, and the CPU seconds each side
# took (tar and its server; on the engine's side the daemon's too), then the median ratios. The
# CPU seconds do not swing with the disk or with other work on the machine as the seconds do.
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
# CPU seconds (user + system) of the waited-for children of this shell, and of the daemon.
# (Of the shell whose pid is $me: each timed function runs in a subshell of its own.)
children_cpu() { awk -v t="$(getconf CLK_TCK)" '{print ($16 + $17) / t}' "/proc/$me/stat"; }
daemon_cpu() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$(cat "$home/tapeengine.pid")/stat"; }
# Prints "WALL CPU" of the timed part: seconds since t0, and the CPU seconds since c0 (d0 for
# the daemon, when given).
took() {
  local t0=$1 c0=$2 d0=${3:-}
  local cpu; cpu=$(awk -v a="$(children_cpu)" -v b="$c0" 'BEGIN {print a - b}')
  if [[ -n $d0 ]]; then cpu=$(awk -v a="$cpu" -v b="$(daemon_cpu)" -v c="$d0" 'BEGIN {print a + b - c}'); fi
  awk -v a="$(now)" -v b="$t0" -v c="$cpu" 'BEGIN {printf "%.3f %.2f\n", a - b, c}'
}
engine_tar() { tar --rsh-command="$work/rsh-engine" "$@"; }
plain_tar() { tar --rsh-command="$work/rsh-plain" "$@"; }

# Each prints its seconds.
write_engine() {
  local me=$BASHPID
  mt_rewind
  local t0 c0 d0; t0=$(now); c0=$(children_cpu); d0=$(daemon_cpu)
  engine_tar -cf localhost:RGROUP0 -C "$work/src" data
  took "$t0" "$c0" "$d0"
}
write_plain() {
  local me=$BASHPID
  local t0 c0; t0=$(now); c0=$(children_cpu)
  plain_tar -cf "localhost:$work/plain.tar" -C "$work/src" data
  sync "$work/plain.tar"
  took "$t0" "$c0"
}
read_engine() {
  local me=$BASHPID
  rm -rf "$work/out"/*
  mt_rewind
  local t0 c0 d0; t0=$(now); c0=$(children_cpu); d0=$(daemon_cpu)
  engine_tar -xf localhost:RGROUP0 -C "$work/out"
  took "$t0" "$c0" "$d0"
}
read_plain() {
  local me=$BASHPID
  rm -rf "$work/out"/*
  local t0 c0; t0=$(now); c0=$(children_cpu)
  plain_tar -xf "localhost:$work/plain.tar" -C "$work/out"
  took "$t0" "$c0"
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
row='%-6s %-6s %9s %9s %11s %10s %7s %9s %9s\n'
printf "$row" round op engine-s plain-s engine-MB/s plain-MB/s ratio engine-cpu plain-cpu
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    read -r we wce < <(write_engine); read -r wp wcp < <(write_plain)
  else
    read -r wp wcp < <(write_plain); read -r we wce < <(write_engine)
  fi
  if ((r % 2)); then
    drop_caches; read -r re rce < <(read_engine); check_output
    drop_caches; read -r rp rcp < <(read_plain); check_output
  else
    drop_caches; read -r rp rcp < <(read_plain); check_output
    drop_caches; read -r re rce < <(read_engine); check_output
  fi
  wr=$(ratio "$we" "$wp"); rr=$(ratio "$re" "$rp")
  write_ratios+=("$wr"); read_ratios+=("$rr")
  printf "$row" "$r" "tar -c" "$we" "$wp" "$(mbps "$we")" "$(mbps "$wp")" "$wr" "$wce" "$wcp"
  printf "$row" "$r" "tar -x" "$re" "$rp" "$(mbps "$re")" "$(mbps "$rp")" "$rr" "$rce" "$rcp"
done
echo "page cache dropped before reads: $dropped"
echo "median ratio tar -c (engine/plain throughput): $(printf '%s\n' "${write_ratios[@]}" | median)"
echo "median ratio tar -x (engine/plain throughput): $(printf '%s\n' "${read_ratios[@]}" | median)"
