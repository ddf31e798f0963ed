#!/usr/bin/env bash
# Compares morvane's 4-stream backup and restore through the tape engine daemon with fio writing
# and reading the same bytes (64k blocks, 4 jobs) on the same filesystem.
#
#   scripts/bench-morvane.sh [MIB-PER-STREAM] [DIR] [ROUNDS]
#
# MIB-PER-STREAM: data of each of the 4 streams in MiB (default 384: 1.5 GiB in all; a chunk is
# 64 KiB, so the chunk count is 16 per MiB). DIR: where the daemon home and the fio files go
# (default /tmp). ROUNDS: how many times the four runs alternate (default 3); the disk of a
# virtual machine swings from one run to the next, so each round's ratios are shown and the
# median counts. Expects the build in build/default (another build directory: TRT_BUILD=DIR);
# builds nothing.
#
# The backup (morvane -b1 -r0 -n4 -cN -g0 on a freshly formatted RAID device 0) and the restore
# (morvane -b0 -r1 -s1 -n4 -cN -g0) run as two programs so that the page cache can be dropped
# between them; each is timed from the outside (process start to exit, connecting to the daemon
# included). fio writes with end_fsync (the daemon syncs the cartridges when a session ends). fio
# spends most of a second starting its jobs, so its bandwidth is taken from its own report: the
# bytes over the run time of its slowest job (which includes the final fsync). Its wall time is
# shown beside it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TRT_BUILD:-$root/build/default}"
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
bin="$build/bin"
mib="${1:-384}"
base="${2:-/tmp}"
rounds="${3:-3}"
streams=4
chunks=$((mib * 16))
bytes=$((streams * mib * 1024 * 1024))

for tool in "$bin/morvane" "$bin/tapeengine" "$build/lib/liboxl.so"; do
  [[ -e "$tool" ]] || { echo "bench-morvane: $tool is missing (build $build first)" >&2; exit 2; }
done
command -v fio >/dev/null || { echo "bench-morvane: fio is not installed" >&2; exit 2; }
if ((chunks < 1 || chunks > 65535)); then
  echo "bench-morvane: $mib MiB a stream is $chunks chunks; 1 to 65535 are possible" >&2
  exit 2
fi

work="$(mktemp -d "$base/bench-morvane.XXXXXX")"
home="$work/home"
run="$work/run"
fiodir="$work/fio"
mkdir -p "$home" "$run" "$fiodir"
export TAPEENGINE_HOME="$home"
cleanup() {
  "$bin/tapeengine" --home "$home" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dropped="yes"
drop_caches() {
  sync
  if ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    dropped="no (not allowed to write /proc/sys/vm/drop_caches: reads may come from the page cache)"
  fi
}

# Runs a command with its output to OUT; sets WALL, USER and SYS (seconds).
timed() {
  local out="$1"
  shift
  local times
  times="$({ TIMEFORMAT='%3R %3U %3S'; time "$@" >"$out" 2>&1 </dev/null; } 2>&1)" || {
    echo "bench-morvane: $* failed; its output:" >&2
    cat "$out" >&2
    exit 1
  }
  read -r WALL USER SYS <<<"$times"
}

# CPU seconds (user + system) the daemon used so far.
daemon_cpu() {
  local pid
  pid="$(cat "$home/tapeengine.pid")"
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/$pid/stat"
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# The run time in seconds of fio's slowest job, from its JSON report.
fio_seconds() {
  awk '/"job_runtime"/ { gsub(/[^0-9]/, "", $0); if ($0 + 0 > m) m = $0 + 0 }
    END { printf "%.3f", m / 1000 }' "$1"
}

fs="$(df -P "$work" | awk 'NR == 2 { print $1 " on " $6 }')"
echo "filesystem: $fs; $streams streams of $chunks chunks ($mib MiB each), $((bytes / 1048576)) MiB in all"

"$bin/tapeengine" --home "$home" start >/dev/null
cd "$run"
"$bin/morvane" -f -d0 -g0 >format.out 2>&1 </dev/null || true
if ! grep -q "RAIDFormat SUCCESS" format.out; then
  echo "bench-morvane: morvane -f -d0 -g0 did not format RAID device 0 through the daemon:" >&2
  cat format.out >&2
  exit 1
fi

fio_args() {
  echo --directory="$fiodir" --bs=64k --size="$1"M --numjobs=$streams --ioengine=psync \
    --direct=0 --output-format=json
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wr=() rr=()
for ((round = 1; round <= rounds; round++)); do
  drop_caches
  cpu0=$(daemon_cpu)
  timed backup.out "$bin/morvane" -g0 -b1 -r0 -n$streams -c$chunks
  backup=($WALL $USER $SYS)
  cpu1=$(daemon_cpu)
  # The session this round's backup wrote: the last one the log names.
  session="$(grep -a "^New Session Number" backup.out | tail -1 | tr -dc '0-9')"
  session="${session:-$round}"
  drop_caches
  timed restore.out "$bin/morvane" -g0 -b0 -r1 -s"$session" -n$streams -c$chunks
  restore=($WALL $USER $SYS)
  cpu2=$(daemon_cpu)
  if grep -q "Data Doesn't match\|ERROR" backup.out restore.out; then
    echo "bench-morvane: the run reported errors:" >&2
    grep "Data Doesn't match\|ERROR" backup.out restore.out >&2
    exit 1
  fi
  drop_caches
  timed fio-write.json fio --name=bench --rw=write --end_fsync=1 $(fio_args "$mib")
  fio_write=$WALL
  drop_caches
  timed fio-read.json fio --name=bench --rw=read --invalidate=1 $(fio_args "$mib")
  fio_read=$WALL
  rm -f "$fiodir"/*

  mw=$(calc %.1f "$bytes / 1048576 / ${backup[0]}")
  mr=$(calc %.1f "$bytes / 1048576 / ${restore[0]}")
  fws=$(fio_seconds fio-write.json)
  frs=$(fio_seconds fio-read.json)
  fw=$(calc %.1f "$bytes / 1048576 / $fws")
  fr=$(calc %.1f "$bytes / 1048576 / $frs")
  echo "round $round (session $session):"
  printf "  %-36s %7s s %8s MiB/s  morvane cpu %s+%s s, daemon cpu %s s\n" \
    "morvane backup  (-b1 -n$streams -c$chunks)" "${backup[0]}" "$mw" "${backup[1]}" \
    "${backup[2]}" "$(calc %.2f "$cpu1 - $cpu0")"
  printf "  %-36s %7s s %8s MiB/s  morvane cpu %s+%s s, daemon cpu %s s\n" \
    "morvane restore (-r1 -n$streams -c$chunks)" "${restore[0]}" "$mr" "${restore[1]}" \
    "${restore[2]}" "$(calc %.2f "$cpu2 - $cpu1")"
  printf "  %-36s %7s s %8s MiB/s  (fio's wall time %s s)\n" \
    "fio write (64k, 4 jobs, end_fsync)" "$fws" "$fw" "$fio_write"
  printf "  %-36s %7s s %8s MiB/s  (fio's wall time %s s)\n" \
    "fio read  (64k, 4 jobs)" "$frs" "$fr" "$fio_read"
  w=$(calc %.0f "100 * $mw / $fw")
  r=$(calc %.0f "100 * $mr / $fr")
  echo "  ratio write $w%, read $r%"
  wr+=("$w") rr+=("$r")
done
"$bin/tapeengine" --home "$home" stop >/dev/null
echo "page cache dropped before each run: $dropped"
echo "ratio write (backup / fio write): $(echo "${wr[*]}" | median)% (median of ${wr[*]})"
echo "ratio read (restore / fio read):  $(echo "${rr[*]}" | median)% (median of ${rr[*]})"
