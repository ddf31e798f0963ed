#!/usr/bin/env bash
# Compares morvane's raw read test (-k) with fio reading the same file the same way: io_uring,
# O_DIRECT, the same block size, the same number of reads in flight and the same bytes, once
# with fio's default io_uring engine and once with its registered buffers (fixedbufs).
#
#   scripts/bench-rawread.sh [DIR] [ROUNDS]
#
# DIR: where the 2000 MiB test file goes (default /tmp; it must be a disk filesystem that takes
# O_DIRECT). ROUNDS: how many times the runs alternate (default 5); the disk of a virtual machine
# swings from one run to the next, so each round's ratios are shown and the median counts.
# Two shapes: 64 KiB reads with 20 in flight (morvane's defaults) and 1 MiB reads with 4.
# Expects the build in build/default (another build directory: TRT_BUILD=DIR); builds nothing.
#
# morvane reads until it has read its size (-ks; the default is 2000 MiB, the file's size, so
# the reads past the end wind it down) and reports whole seconds only, so it is timed from the
# outside; the time of a run on an empty file (starting the program, the tape service probe,
# the report) is taken off. Its probe needs a tape service: the build's scripted one, which
# answers every call, is put in front with LD_LIBRARY_PATH. fio's time is its job's run time
# from its own report (fio spends most of a second starting). The page cache is dropped before
# every run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TRT_BUILD:-$root/build/default}"
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
bin="$build/bin"
base="${1:-/tmp}"
rounds="${2:-5}"
mib=2000
bytes=$((mib * 1048576))

for need in "$bin/morvane" "$build/fakes/oxl-open/liboxl.so"; do
  [[ -e "$need" ]] || { echo "bench-rawread: $need is missing (build $build first)" >&2; exit 2; }
done
command -v fio >/dev/null || { echo "bench-rawread: fio is not installed" >&2; exit 2; }

work="$(mktemp -d "$base/bench-rawread.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/disk"
empty="$work/empty"
: >"$empty"
export LD_LIBRARY_PATH="$build/fakes/oxl-open${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

dropped="yes"
drop_caches() {
  sync
  if ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    dropped="no (not allowed to write /proc/sys/vm/drop_caches)"
  fi
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }

echo "filesystem: $(df -P "$work" | awk 'NR == 2 { print $1 " on " $6 }')"
echo "writing the $mib MiB test file..."
fio --name=fill --filename="$file" --rw=write --bs=1M --size=${mib}M --ioengine=psync \
  --direct=1 --end_fsync=1 >/dev/null

# morvane -k with chunk KB $1 and $2 reads in flight on $3; prints the seconds it took and
# checks that it read $4 bytes.
morvane_run() {
  local out="$work/morvane.out" t0 t1
  t0=$(now)
  "$bin/morvane" -kc"$1" -ki"$2" -kd"$3" >"$out" 2>&1 </dev/null
  t1=$(now)
  local kb
  kb="$(tr '\r' '\n' <"$out" | grep -a "^Total Kbytes Read" | tr -dc '0-9')"
  if [[ "$kb" != "$(($4 / 1024))" ]]; then
    echo "bench-rawread: morvane read $kb KB of $3, expected $(($4 / 1024)); its output:" >&2
    tr '\r' '\n' <"$out" | tail -5 >&2
    exit 1
  fi
  calc %.4f "$t1 - $t0"
}

# fio with block size $1 KiB and iodepth $2, extra options after; prints its job's seconds.
fio_run() {
  local bs="$1" depth="$2" json="$work/fio.json"
  shift 2
  fio --name=raw --filename="$file" --rw=read --bs="${bs}k" --iodepth="$depth" \
    --ioengine=io_uring --direct=1 --size=${mib}M --output-format=json "$@" >"$json"
  local io
  io="$(awk '/"io_bytes"/ { gsub(/[^0-9]/, "", $0); s += $0 } END { print s }' "$json")"
  if [[ "$io" != "$bytes" ]]; then
    echo "bench-rawread: fio read $io bytes, expected $bytes" >&2
    exit 1
  fi
  awk '/"job_runtime"/ { gsub(/[^0-9]/, "", $0); if ($0 + 0 > m) m = $0 + 0 }
    END { printf "%.4f", m / 1000 }' "$json"
}

for shape in "64 20" "1024 4"; do
  read -r kb depth <<<"$shape"
  echo "reads of $kb KiB, $depth in flight, $mib MiB:"
  ra=() rb=()
  for ((round = 1; round <= rounds; round++)); do
    drop_caches
    start="$(morvane_run "$kb" "$depth" "$empty" 0)"
    drop_caches
    total="$(morvane_run "$kb" "$depth" "$file" "$bytes")"
    m="$(calc %.4f "$total - $start")"
    drop_caches
    f="$(fio_run "$kb" "$depth")"
    drop_caches
    ff="$(fio_run "$kb" "$depth" --fixedbufs=1)"
    mm=$(calc %.1f "$mib / $m")
    fm=$(calc %.1f "$mib / $f")
    ffm=$(calc %.1f "$mib / $ff")
    a=$(calc %.3f "$f / $m")
    b=$(calc %.3f "$ff / $m")
    printf "  round %d: morvane %7.1f MiB/s (%s s, start-up %s s)  fio %7.1f MiB/s  fio fixedbufs %7.1f MiB/s  ratio %s / %s\n" \
      "$round" "$mm" "$total" "$start" "$fm" "$ffm" "$a" "$b"
    ra+=("$a") rb+=("$b")
  done
  echo "  ratio morvane / fio:            $(echo "${ra[*]}" | median) (median of ${ra[*]})"
  echo "  ratio morvane / fio fixedbufs:  $(echo "${rb[*]}" | median) (median of ${rb[*]})"
done
echo "page cache dropped before each run: $dropped"
