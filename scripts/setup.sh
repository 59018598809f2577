#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and fetches the
# lz4 source package for the freestanding block decoder. Idempotent; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  gcc-multilib g++-multilib
  clang-14 lld-14 llvm-14 libclang-rt-14-dev libfuzzer-14-dev
  liblz4-dev lz4 dpkg-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libzydis-dev
  binutils python3
  qemu-system-x86 seabios ovmf ovmf-ia32 mtools dosfstools
  swtpm swtpm-tools sbsigntool openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

need_src=1
[ -f /usr/src/lz4-source/lib/lz4.c ] && need_src=0

if [ "${#missing[@]}" -gt 0 ] || [ "$need_src" -eq 1 ]; then
  # deb-src entries for the lz4 source package, derived from the archives
  # this machine already uses
  if [ "$need_src" -eq 1 ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ \
      && ! grep -rqs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    entries=$(bash "$(dirname "$0")/apt-source-entries.sh") || exit 1
    printf '%s\n' "$entries" > /etc/apt/sources.list.d/bootimage-src.sources
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

if [ "$need_src" -eq 1 ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq --download-only lz4 && dpkg-source -x --no-check lz4_*.dsc lz4-src >/dev/null)
  rm -rf /usr/src/lz4-source
  mv "$tmp/lz4-src" /usr/src/lz4-source
  rm -rf "$tmp"
fi
echo "setup: all packages present; lz4 source at /usr/src/lz4-source"
