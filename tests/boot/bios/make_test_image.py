#!/usr/bin/env python3
"""Wraps the setup and a protected-mode part into a boot-protocol image for
QEMU -kernel, the way the image builder lays out the real-mode part."""
import argparse
import struct

ap = argparse.ArgumentParser()
ap.add_argument("--setup", required=True, help="flat setup (objcopy of setup.elf, starts at 0x26c)")
ap.add_argument("--protected", required=True, help="flat protected-mode part")
ap.add_argument("--out", required=True)
ap.add_argument("--sectors", type=lambda s: int(s, 0), default=0x27,
                help="real_mode_sectors; fewer than 0x27 truncates the load")
args = ap.parse_args()

img = bytearray(0x5000)
setup = open(args.setup, "rb").read()
if 0x26C + len(setup) > 0x5000:
    raise SystemExit("setup too large")
img[0x26C:0x26C + len(setup)] = setup
prot = open(args.protected, "rb").read()

hdr = {
    0x1F1: ("B", args.sectors), 0x1F2: ("H", 1),
    0x1F4: ("I", (len(prot) + 15) // 16), 0x1FA: ("H", 0xFFFF), 0x1FE: ("H", 0xAA55),
    0x200: ("H", 0x6AEB), 0x202: ("4s", b"HdrS"), 0x206: ("H", 0x020F),
    0x20C: ("H", 0x1000), 0x211: ("B", 0x01), 0x212: ("H", 0x8000),
    0x214: ("I", 0x100000), 0x22C: ("I", 0x7FFFFFFF), 0x230: ("I", 0x200000),
    0x234: ("B", 1), 0x235: ("B", 0x15), 0x236: ("H", 0x7F), 0x238: ("I", 0x7FF),
    0x258: ("Q", 0x1000000),
}
for off, (fmt, val) in hdr.items():
    struct.pack_into("<" + fmt, img, off, val)
open(args.out, "wb").write(bytes(img) + prot)
