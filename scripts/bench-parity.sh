#!/usr/bin/env bash
# Parity against striping through the tape engine daemon: the same data written and read by
# morvane (4 streams) on a RAID 0 of 2 drives and on a RAID 5 of 3 drives, the RAID 5 read again
# with a drive failed, and the CPU that parity takes set beside the CPU of block writes.
#
#   scripts/bench-parity.sh [MIB-PER-STREAM] [DIR] [ROUNDS] [DRIVE-MBPS]
#
# MIB-PER-STREAM: data of each of the 4 streams (default 128; 16 chunks of 64 KiB a MiB). DIR:
# where the two daemon homes go (default /tmp). ROUNDS: how many times the runs alternate
# (default 3); each round's ratios are printed and the median counts. DRIVE-MBPS: the rate
# each virtual drive streams at (the daemons' --drive-mbps; default 0, as fast as the disk).
# Without a rate every drive of both libraries shares the one disk under DIR, so a RAID 5 that
# writes 1.5 times the bytes of a RAID 0 is measured against the disk, not against its drives;
# with one each drive has its own bandwidth, as in a real library. Expects the build in
# build/default (another: TRT_BUILD=DIR); builds nothing.
#
# Each round, on each home in turn: a backup (morvane -b1 -r0 -n4 -cN -g0) and a restore of it
# (-b0 -r1), each timed from the outside, with the daemon's CPU time read from /proc before and
# after; on the RAID 5 home then drive 2 fails, the same session is restored again (degraded),
# and the drive is repaired. The page cache is dropped before each run where that is allowed.
# Parity CPU per GiB comes from parity_bench (ISA-L over full rows of 2 data units, as the daemon
# computes it); block write CPU per GiB is the RAID 0 daemon's during the backups.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TRT_BUILD:-$root/build/default}"
bin="$build/bin"
mib="${1:-128}"
base="${2:-/tmp}"
rounds="${3:-3}"
rate="${4:-0}"
streams=4
chunks=$((mib * 16))
bytes=$((streams * mib * 1024 * 1024))
for tool in "$bin/morvane" "$bin/tapeengine" "$bin/parity_bench"; do
  [[ -x "$tool" ]] || { echo "bench-parity: $tool is missing (build $build first)" >&2; exit 2; }
done

work="$(mktemp -d "$base/bench-parity.XXXXXX")"
cleanup() {
  for h in raid0 raid5; do "$bin/tapeengine" --home "$work/$h" stop >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

dropped="yes"
drop_caches() {
  sync
  if ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    dropped="no (reads may come from the page cache)"
  fi
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs morvane in HOME's run directory with output to OUT; sets WALL (seconds).
timed() {
  local home="$1" out="$2"
  shift 2
  local t
  t="$({ TIMEFORMAT='%3R'; time (cd "$work/$home.run" && TAPEENGINE_HOME="$work/$home" \
    "$bin/morvane" "$@" >"$out" 2>&1 </dev/null); } 2>&1)" || {
    echo "bench-parity: morvane $* on $home failed:" >&2
    cat "$out" >&2
    exit 1
  }
  WALL="$t"
  if grep -q "Data Doesn't match\|ERROR" "$out"; then
    echo "bench-parity: morvane $* on $home reported errors:" >&2
    grep "Data Doesn't match\|ERROR" "$out" >&2
    exit 1
  fi
}
daemon_cpu() {
  local pid
  pid="$(cat "$work/$1/tapeengine.pid")"
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/$pid/stat"
}
setup() {
  local home="$1"
  shift
  (cd "$work/$home.run" && TAPEENGINE_HOME="$work/$home" "$bin/morvane" "$@" >setup.out 2>&1) || true
  grep -q successfully "$work/$home.run/setup.out" || { cat "$work/$home.run/setup.out" >&2; exit 1; }
}

for h in raid0 raid5; do mkdir -p "$work/$h" "$work/$h.run"; done
# RAID 0 of drives 1 and 2 is the default library; RAID 5 of drives 1, 2 and 3 is made here.
setup raid5 -rss0 -rr
setup raid5 -rc -rl5
for d in 1 2 3; do setup raid5 -rss0 "-ra$d"; done
for h in raid0 raid5; do
  "$bin/tapeengine" --home "$work/$h" --drive-mbps "$rate" start >/dev/null
  (cd "$work/$h.run" && TAPEENGINE_HOME="$work/$h" "$bin/morvane" -f -d0 -g0 >format.out 2>&1 \
    </dev/null) || true
  grep -q "RAIDFormat SUCCESS" "$work/$h.run/format.out" || {
    echo "bench-parity: morvane -f -d0 -g0 did not format RAID device 0 of $h:" >&2
    cat "$work/$h.run/format.out" >&2
    exit 1
  }
done
fs="$(df -P "$work" | awk 'NR == 2 { print $1 " on " $6 }')"
echo "filesystem: $fs; $streams streams of $chunks chunks ($mib MiB each), $((bytes / 1048576)) MiB in all"
if [[ "$rate" == 0 ]]; then
  echo "drives: as fast as the disk, all sharing it"
else
  echo "drives: each streams at $rate MB/s (tapeengine --drive-mbps $rate)"
fi
echo "load before: $(uptime)"

wr=() rr=() dr=() pr=()
for ((round = 1; round <= rounds; round++)); do
  declare -A W R C
  for h in raid0 raid5; do
    drop_caches
    c0=$(daemon_cpu "$h")
    timed "$h" "$work/$h.run/backup.out" -g0 -b1 -r0 -n$streams -c$chunks
    W[$h]=$WALL
    c1=$(daemon_cpu "$h")
    C[$h]=$(calc %.3f "($c1 - $c0) * 1073741824 / $bytes")
    session="$(grep -a "^New Session Number" "$work/$h.run/backup.out" | tail -1 | tr -dc '0-9')"
    drop_caches
    timed "$h" "$work/$h.run/restore.out" -g0 -b0 -r1 -s"${session:-$round}" -n$streams -c$chunks
    R[$h]=$WALL
  done
  "$bin/tapeengine" --home "$work/raid5" fail-drive 2 >/dev/null
  drop_caches
  timed raid5 "$work/raid5.run/degraded.out" -g0 -b0 -r1 -s"${session:-$round}" -n$streams -c$chunks
  D=$WALL
  "$bin/tapeengine" --home "$work/raid5" repair-drive 2 >/dev/null
  parity="$("$bin/parity_bench" 2 3 1)"
  pcpu="$(sed -n 's/.* \([0-9.]*\) s cpu per GiB.*/\1/p' <<<"$parity")"
  mib_s() { calc %.1f "$bytes / 1048576 / $1"; }
  echo "round $round:"
  printf "  %-28s write %7s s %8s MiB/s (daemon cpu %s s/GiB)  read %7s s %8s MiB/s\n" \
    "RAID 0 of 2" "${W[raid0]}" "$(mib_s "${W[raid0]}")" "${C[raid0]}" "${R[raid0]}" "$(mib_s "${R[raid0]}")"
  printf "  %-28s write %7s s %8s MiB/s (daemon cpu %s s/GiB)  read %7s s %8s MiB/s\n" \
    "RAID 5 of 3" "${W[raid5]}" "$(mib_s "${W[raid5]}")" "${C[raid5]}" "${R[raid5]}" "$(mib_s "${R[raid5]}")"
  printf "  %-28s read %7s s %8s MiB/s\n" "RAID 5 of 3, drive 2 failed" "$D" "$(mib_s "$D")"
  echo "  $parity"
  w=$(calc %.2f "${W[raid0]} / ${W[raid5]}")
  r=$(calc %.2f "${R[raid0]} / ${R[raid5]}")
  d=$(calc %.2f "${R[raid5]} / $D")
  p=$(calc %.1f "100 * $pcpu / ${C[raid0]}")
  echo "  ratios: RAID 5 write ${w}x, read ${r}x of RAID 0; degraded read ${d}x of healthy;" \
    "parity cpu ${p}% of block write cpu"
  wr+=("$w") rr+=("$r") dr+=("$d") pr+=("$p")
done
echo "load after: $(uptime)"
echo "page cache dropped before each run: $dropped"
echo "RAID 5 write / RAID 0 write (same data): $(echo "${wr[*]}" | median)x (median of ${wr[*]})"
echo "RAID 5 read / RAID 0 read (same data):   $(echo "${rr[*]}" | median)x (median of ${rr[*]})"
echo "degraded RAID 5 read / healthy:          $(echo "${dr[*]}" | median)x (median of ${dr[*]})"
echo "parity cpu / block write cpu (per GiB):  $(echo "${pr[*]}" | median)% (median of ${pr[*]})"
