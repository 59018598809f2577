#!/usr/bin/env bash
# Builds bootimage around the bundled probe kernel and boots it under QEMU,
# once through the BIOS (SeaBIOS, QEMU -kernel) and once through UEFI (OVMF,
# QEMU -kernel), printing what the probe kernel reports it received.
# With --kernel K.elf it packs that kernel proper instead (in build-kernel/,
# or BUILD_DIR) and shows what it writes to the serial port; a boot counts
# as run when the kernel proper ends QEMU through the isa-debug-exit device.
# --initrd FILE and --append TEXT go to both boots.
# Exits 1 when the image cannot be built or a boot ends without the kernel's
# report (a reset, a hang, a time-out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kernel= initrd= append= appended=0
usage="usage: scripts/show.sh [--kernel kernel.elf] [--initrd FILE] [--append TEXT]"
# A wrong command line is named, then the usage line (exit 2).
refuse() { printf 'show.sh: %s\n%s\n' "$1" "$usage" >&2; exit 2; }
# The file operand of option $1 ($2), which both boots must be able to read.
readable_file() {
  [ -n "$2" ] || refuse "$1 needs a file"
  [ -e "$2" ] || refuse "$2: no such file"
  [ ! -d "$2" ] || refuse "$2 is a directory, not $3"
  [ -r "$2" ] || refuse "$2 cannot be read"
}
while [ $# -gt 0 ]; do
  case $1 in
    "") refuse "an empty argument" ;;
    -h|--help)
      echo "Builds bootimage and boots it under QEMU (BIOS and UEFI), showing what the kernel proper reports."
      echo "$usage"
      echo "  --kernel kernel.elf   pack this kernel proper (in build-kernel/, or \$BUILD_DIR) instead of the probe kernel"
      echo "  --initrd FILE         hand both boots FILE as the initial RAM disk"
      echo "  --append TEXT         add TEXT to both boots' command lines (after \"earlyprintk=serial console=ttyS0\" and \"console=ttyS0\")"
      echo "Exits 1 when the image cannot be built or a boot ends without the kernel's report."
      echo "Build jobs: CMAKE_BUILD_PARALLEL_LEVEL (default: all processors)."
      exit 0 ;;
    --kernel)
      [ -z "$kernel" ] || refuse "--kernel given twice"
      readable_file "$1" "${2-}" "a kernel file"
      kernel=$(realpath "$2"); shift 2 ;;
    --initrd)
      [ -z "$initrd" ] || refuse "--initrd given twice"
      readable_file "$1" "${2-}" "an initrd file"
      initrd=$(realpath "$2"); shift 2 ;;
    --append)
      [ $appended -eq 0 ] || refuse "--append given twice"
      [ $# -ge 2 ] || refuse "--append needs a text"
      append=$2; appended=1; shift 2 ;;
    -*) refuse "unknown option $1" ;;
    *) refuse "unexpected operand ($1)" ;;
  esac
done
if [ -n "$kernel" ]; then build=${BUILD_DIR:-$root/build-kernel}; else build=${BUILD_DIR:-$root/build}; fi
# CMake's own variable chooses fewer build jobs on a shared machine.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
[[ $build_jobs =~ ^[1-9][0-9]*$ ]] || refuse "CMAKE_BUILD_PARALLEL_LEVEL must be a positive number of jobs, not \"$build_jobs\""
if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/setup.sh" >/dev/null; fi

# Build quietly; on failure show what the tools said, without the progress lines.
step_log=$(mktemp)
trap 'rm -f "$step_log"' EXIT
quiet() {
  if ! "$@" >"$step_log" 2>&1; then
    grep -Ev '^\[[0-9]+/[0-9]+\] |^ninja: build stopped' "$step_log" >&2 || true
    if [ -n "$kernel" ]; then
      echo "show.sh: the image could not be built around $kernel (the message above says why)" >&2
    else
      echo "show.sh: the image could not be built (the message above says why)" >&2
    fi
    exit 1
  fi
}
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOT_KERNEL_ELF="$kernel"
quiet cmake --build "$build" -j"$build_jobs" --target bootimage image_inspect
image=$build/image/bootimage
echo "image: $image"
"$build/tools/image_inspect/image_inspect" "$image" || true

failed=0
# Runs QEMU for at most 60 s and writes how it ended to the file $1: "exit N",
# "signal N", "timeout" or "cannot <reason>" (an exit status alone cannot tell
# a kernel's exit value from a signal or a missing program).
run_qemu() {
  python3 - "$@" <<'PY'
import subprocess, sys
status_file, argv = sys.argv[1], sys.argv[2:]
try:
    qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
    try:
        rc = qemu.wait(timeout=60)
        word = f"signal {-rc}" if rc < 0 else f"exit {rc}"
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.wait()
        word = "timeout"
except OSError as e:
    word = f"cannot run {argv[0]}: {e.strerror}"
with open(status_file, "w") as f:
    f.write(word + "\n")
PY
}
# QEMU's status is 2v + 1 for the value v written to the exit device, cut to
# 8 bits: only v modulo 128 is known.
exit_value() {
  local v=$((($1 - 1) / 2))
  echo "the kernel proper ran and ended QEMU with status $1 (exit value $v, $((v + 128)), $((v + 256)), ...: the status keeps its low 7 bits)"
}
boot() {
  local name=$1; shift
  local log errors ended; log=$(mktemp); errors=$(mktemp); ended=$(mktemp)
  echo
  echo "=== $name ==="
  run_qemu "$ended" qemu-system-x86_64 -m 1G -display none -no-reboot -monitor none \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial file:"$log" "$@" 2>"$errors" || true
  local how; how=$(cat "$ended")
  # Without the firmware's screen controls (clear, cursor moves, reset), which
  # would wipe what is already on the terminal; colours are kept.
  sed -e 's/\x1b\[[0-9;=?]*[A-Za-ln-z]//g' -e 's/\x1bc//g' "$log"
  cat "$errors" >&2
  # Status 1 is both QEMU's own failure to start and exit value 0 written to
  # the exit device; only the first comes with an error from QEMU.
  local started=1
  if [ "$how" = "exit 1" ] && awk '/^qemu(-system-x86_64)?: / && !/: warning: / { f = 1 } END { exit !f }' "$errors"; then
    started=0
  fi
  rm -f "$log" "$errors" "$ended"
  local verdict ok=0 rc=
  case $how in
    "exit "*) rc=${how#exit } ;;
    timeout) verdict="no end within 60 s: the boot hangs, or the kernel proper does not end QEMU through the isa-debug-exit device (port 0xf4)" ;;
    "signal "*) verdict="QEMU was ended by signal ${how#signal }" ;;
    *) verdict="QEMU ${how:-did not run}" ;;
  esac
  case $rc in
    "") ;;
    0) verdict="the machine reset (a triple fault, or a reboot) before the kernel proper reported" ;;
    1) if [ $started -eq 0 ]; then verdict="QEMU could not start the boot (its message above says why)"
       elif [ -n "$kernel" ]; then verdict=$(exit_value 1); ok=1
       else verdict="QEMU exited with status 1"; fi ;;
    *)
      if [ -z "$kernel" ]; then
        case $rc in
          33) verdict="the probe kernel ran and found its page consistent"; ok=1 ;;
          35) verdict="the probe kernel ran and reported an inconsistency" ;;
          *) verdict="QEMU exited with status $rc" ;;
        esac
      elif [ $((rc % 2)) -eq 1 ]; then
        verdict=$(exit_value "$rc"); ok=1
      else
        verdict="QEMU exited with status $rc"
      fi ;;
  esac
  if [ $ok -eq 1 ]; then
    echo "[$name: $verdict]"
  else
    echo "[$name: FAILED: $verdict]"
    failed=$((failed + 1))
  fi
}

# The user's initrd and words go to both boots.
extra=() words=
[ -z "$initrd" ] || extra=(-initrd "$initrd")
[ -z "$append" ] || words=" $append"
boot "BIOS (SeaBIOS, real-mode entry)" -kernel "$image" "${extra[@]}" -append "earlyprintk=serial console=ttyS0$words"
boots=1
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
if [ -f "$ovmf_code" ]; then
  vars=$(mktemp); cp "$ovmf_vars" "$vars"
  # no network device: a failed boot spares minutes of network boot before the
  # firmware waits in its shell (the watcher's time-out then ends it)
  boot "UEFI (OVMF, PE entry)" -machine q35 -nic none \
    -drive if=pflash,format=raw,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,file="$vars" \
    -kernel "$image" "${extra[@]}" -append "console=ttyS0$words"
  rm -f "$vars"
  boots=2
fi
if [ $failed -gt 0 ]; then
  echo
  echo "show.sh: $failed of $boots boots ended without the kernel's report" >&2
  exit 1
fi
