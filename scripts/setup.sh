#!/usr/bin/env bash
# Installs what the launcher needs on Debian 12, then configures and builds it.
#   scripts/setup.sh [build-dir] [extra cmake arguments...]
#   scripts/setup.sh --packages-only          installs the packages and builds nothing
# Safe to run again: installed packages are kept, the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

packages_only=false
if [[ ${1:-} == --packages-only ]]; then
  packages_only=true
  shift
fi
build_dir="${1:-build}"
shift || true

packages=(
  build-essential cmake pkg-config ca-certificates git
  libcurl4-openssl-dev libssl-dev libsodium-dev libzstd-dev librust-blake3-dev
  nlohmann-json3-dev libsimdjson-dev libtomlplusplus-dev libspdlog-dev libstb-dev libcpp-httplib-dev libasio-dev
  libgtest-dev libgmock-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth openbox xdotool x11-utils imagemagick xdg-utils fonts-inter nginx-light zstd curl b3sum locales python3
  strace fusefat bindfs dosfstools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The size texts are tested under a locale with a decimal comma; generate it when it is missing.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" localedef -i ru_RU -f UTF-8 ru_RU.UTF-8 || echo "note: could not generate ru_RU.UTF-8" >&2
fi

$packages_only && exit 0

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j "$(nproc)"
