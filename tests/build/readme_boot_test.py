#!/usr/bin/env python3
"""The README's QEMU commands for booting build-kernel/image/bootimage by
hand, run as printed (in a folder where that path is the given image, with
the OVMF variables copied to a file of our own instead of /tmp/vars.fd).
Each must end with the probe's status and show only what the image and the
probe write: no firmware banner, no firmware screen mixed into the serial
output.

  readme_boot_test.py --readme README.md --image bootimage --work DIR"""
import argparse
import os
import re
import shutil
import subprocess
import sys

PROBE_PASSED = 33  # QEMU's status for the probe's exit value 16

# road | what the output must start with once the firmware's screen controls
# are dropped (the BIOS road: the setup's one line, then the probe)
ROADS = {
    "BIOS": "Probing EDD (edd=off to disable)... ok\nprobe=start\n",
    "UEFI": "probe=start\n",
}


def qemu_blocks(readme):
    """The QEMU command of each block that boots the image by hand, with the
    block's cp line (the build lines before it are the README's, not ours)."""
    with open(readme) as f:
        text = f.read()
    blocks = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M):
        commands = re.sub(r"\\\n", " ", block).split("\n")
        kept = [c for c in commands if c.split()[:1] in (["cp"], ["qemu-system-x86_64"])]
        if any("-kernel build-kernel/image/bootimage" in c for c in kept):
            blocks.append("\n".join(kept))
    return blocks


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--readme", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(os.path.join(args.work, "build-kernel", "image"))
    os.symlink(os.path.abspath(args.image), os.path.join(args.work, "build-kernel", "image", "bootimage"))
    blocks = qemu_blocks(args.readme)
    roads = ["UEFI" if "OVMF" in b else "BIOS" for b in blocks]
    bad = []
    if sorted(roads) != ["BIOS", "UEFI"]:
        bad.append(f"expected one BIOS and one UEFI command in the README, found {roads}")
    for road, block in zip(roads, blocks):
        command = block.replace("/tmp/vars.fd", os.path.join(args.work, "vars.fd"))
        try:
            run = subprocess.run(["bash", "-c", command], cwd=args.work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
        except subprocess.TimeoutExpired:
            bad.append(f"{road}: the command did not end within 90 s")
            continue
        raw = run.stdout.decode(errors="replace")
        sys.stdout.write(f"=== {road}\n{raw}\n")
        text = re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1bc", "", raw).replace("\r", "")
        text = "\n".join(line for line in text.split("\n") if line) + "\n"
        if run.returncode != PROBE_PASSED:
            bad.append(f"{road}: QEMU's status {run.returncode}, expected {PROBE_PASSED}")
        if not text.startswith(ROADS[road]):
            bad.append(f"{road}: the output does not start with {ROADS[road]!r} but with {text[:120]!r}")
        if not text.endswith("probe_pass=1\nprobe=done\n"):
            bad.append(f"{road}: the output does not end with the probe's report")
    for b in bad:
        print("readme_boot_test: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
