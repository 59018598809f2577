#!/usr/bin/env python3
"""Two small disks: one whose first sector ends in AA55, one whose does not."""
import struct
import sys

out = sys.argv[1]
for name, signature, mark in (("disk_marked.img", 0x5E7B00D1, True), ("disk_plain.img", 0x0BADF00D, False)):
    s = bytearray(512)
    struct.pack_into("<I", s, 0x1B8, signature)
    if mark:
        s[510:512] = b"\x55\xaa"
    open("%s/%s" % (out, name), "wb").write(bytes(s) + bytes(1 << 20))
