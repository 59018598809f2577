#!/usr/bin/env bash
# Builds bootimage around the bundled probe kernel and boots it under QEMU,
# once through the BIOS (SeaBIOS, QEMU -kernel) and once through UEFI (OVMF,
# QEMU -kernel), printing what the probe kernel reports it received.
# With --kernel K.elf it packs that kernel proper instead (in build-kernel/,
# or BUILD_DIR) and shows what it writes to the serial port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kernel=
case "${1:-}" in
  "") ;;
  --kernel)
    [ $# -eq 2 ] && [ -f "$2" ] || { echo "usage: scripts/show.sh [--kernel kernel.elf]" >&2; exit 2; }
    kernel=$(realpath "$2") ;;
  *) echo "usage: scripts/show.sh [--kernel kernel.elf]" >&2; exit 2 ;;
esac
if [ -n "$kernel" ]; then build=${BUILD_DIR:-$root/build-kernel}; else build=${BUILD_DIR:-$root/build}; fi
if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/setup.sh" >/dev/null; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOT_KERNEL_ELF="$kernel" >/dev/null
cmake --build "$build" -j"$(nproc)" --target bootimage image_inspect >/dev/null
image=$build/image/bootimage
echo "image: $image"
"$build/tools/image_inspect/image_inspect" "$image" || true

boot() {
  local name=$1; shift
  local log; log=$(mktemp)
  echo
  echo "=== $name ==="
  set +e
  timeout 60 qemu-system-x86_64 -m 1G -display none -no-reboot -monitor none \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial file:"$log" "$@"
  local rc=$?
  set -e
  cat "$log"
  if [ -n "$kernel" ]; then
    case $rc in
      124) echo "[$name: stopped after 60 s]" ;;
      *) echo "[$name: QEMU exited with status $rc]" ;;
    esac
  else
    case $rc in
      33) echo "[$name: the probe kernel ran and found its page consistent]" ;;
      35) echo "[$name: the probe kernel ran and reported an inconsistency]" ;;
      124) echo "[$name: no report within 60 s]" ;;
      *) echo "[$name: QEMU exited with status $rc]" ;;
    esac
  fi
  rm -f "$log"
}

boot "BIOS (SeaBIOS, real-mode entry)" -kernel "$image" -append "earlyprintk=serial console=ttyS0"
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
if [ -f "$ovmf_code" ]; then
  vars=$(mktemp); cp "$ovmf_vars" "$vars"
  boot "UEFI (OVMF, PE entry)" -machine q35 \
    -drive if=pflash,format=raw,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,file="$vars" \
    -kernel "$image" -append "console=ttyS0"
  rm -f "$vars"
fi
