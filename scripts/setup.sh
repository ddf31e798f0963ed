#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Runs apt-get update once, and does nothing when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  liburing-dev libzstd-dev libisal-dev nlohmann-json3-dev libsystemd-dev
  scdoc man-db systemd chromium libpng-dev
  dpkg-dev lintian
  clang libclang-rt-14-dev
  fio procps
  tar cpio
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
