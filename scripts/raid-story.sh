#!/usr/bin/env bash
# A RAID 1 device loses a drive and is rebuilt, end to end through the tape engine daemon, and
# the figures of each step:
#   1. RAID device 0 mirrors drives 1 and 2 (set with morvane's setup commands);
#   2. morvane -b1 -n3 writes session 1;
#   3. drive 2 fails; morvane -b1 -n3 writes session 2 on drive 1 alone;
#   4. both sessions are restored (every block read and compared);
#   5. drive 2 is repaired and given a blank cartridge;
#   6. the management menu's item 7 names the members, item 8 rebuilds drive 2 from drive 1;
#   7. drive 1 fails; both sessions are restored from drive 2 alone.
# Each step's exit status is checked; the script stops at the first that fails.
#
#   scripts/raid-story.sh [CHUNKS]
#
# CHUNKS: blocks of 64 KiB in each stream, its header included (default 1000, morvane's own).
# Expects the build in build/default (another: TRT_BUILD=DIR); builds nothing. The home and
# the working directory are temporary and removed at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TRT_BUILD:-$root/build/default}"
bin="$build/bin"
chunks="${1:-1000}"
for tool in "$bin/morvane" "$bin/tapeengine"; do
  [[ -x "$tool" ]] || { echo "raid-story: $tool is missing (build $build first)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/raid-story.XXXXXX)"
export TAPEENGINE_HOME="$work/home"
cleanup() {
  "$bin/tapeengine" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run"
cd "$work/run"

step() {  # step TITLE COMMAND...: runs it, shows its seconds, keeps its output in last.out
  local title="$1"
  shift
  local start end
  start=$(date +%s.%N)
  if ! "$@" >"$work/last.out" 2>&1; then
    echo "raid-story: FAILED at: $title" >&2
    cat "$work/last.out" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  printf '%-58s %8.2f s\n' "$title" "$(echo "$end - $start" | bc)"
}

blocks_read() {  # blocks_read DEVICE: the daemon's count of blocks read from that drive
  "$bin/tapeengine" status | sed -n "s/^  device $1 (.*, \([0-9]*\) blocks read.*/\1/p"
}

morvane() { "$bin/morvane" "$@"; }
# The setup commands end with 255 (no tape service answers) and say what they did.
setup() {
  morvane "$@" >"$work/setup.out" 2>&1 || true
  grep -q successfully "$work/setup.out" || { cat "$work/setup.out" >&2; return 1; }
}

mirror() { setup -rss0 -rr && setup -rc -rl1 && setup -rss0 -ra1 && setup -rss0 -ra2; }
step "RAID device 0 made a mirror of drives 1 and 2" mirror
step "daemon started" "$bin/tapeengine" start
step "session 1 written (morvane -b1 -n3 -c$chunks)" morvane -b1 -n3 -g0 "-c$chunks"
step "drive 2 failed" "$bin/tapeengine" fail-drive 2
step "session 2 written on drive 1 alone" morvane -b1 -n3 -g0 "-c$chunks"
step "sessions 1 and 2 restored on one member" morvane -r2 -s1 -n3 -g0 "-c$chunks"
step "drive 2 repaired" "$bin/tapeengine" repair-drive 2
step "drive 2 given a blank cartridge" "$bin/tapeengine" load-blank 2
step "menu: 7 (rebuild) then 8 (rebuild media 1 -> 2)" \
  bash -c "printf '7\n0\n\n8\n0\n1\n2\n\n15\n' | '$bin/morvane' -v"
grep -q "RAID Build No:1" "$work/last.out" && grep -q "RAID ReBuild No:2" "$work/last.out" &&
  grep -q " LDN:2 Ret:0 00000000h" "$work/last.out" ||
  { echo "raid-story: the menu did not rebuild drive 2" >&2; cat "$work/last.out" >&2; exit 1; }
step "drive 1 failed" "$bin/tapeengine" fail-drive 1
read1=$(blocks_read 1)
read2=$(blocks_read 2)
step "sessions 1 and 2 restored from the rebuilt drive 2" morvane -r2 -s1 -n3 -g0 "-c$chunks"
if grep -q "Data Doesn't match" "$work/last.out"; then
  echo "raid-story: a block read from drive 2 did not match" >&2
  exit 1
fi
echo
echo "blocks written: 2 sessions x 3 streams x $chunks = $((2 * 3 * chunks))"
echo "blocks rebuilt onto drive 2 (its cartridge):"
"$bin/tapeengine" magazines | grep '^drive 2 slot 4'
echo "blocks read in the last restore: drive 1 $(($(blocks_read 1) - read1))," \
  "drive 2 $(($(blocks_read 2) - read2))"
echo "raid-story: passed"
