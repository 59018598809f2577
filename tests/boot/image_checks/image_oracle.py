#!/usr/bin/env python3
"""Independent checks of a built bootimage with Python's own zlib and the lz4
command: the trailing CRC, the payload against the packer's raw output, and
the section table as objdump reads it."""
import struct
import subprocess
import sys
import zlib

PROTECTED_START = 0x5000


def fail(message):
    print(f"image_oracle: {message}", file=sys.stderr)
    sys.exit(1)


def check_crc(image):
    data = open(image, "rb").read()
    want = zlib.crc32(data[:-4]) ^ 0xFFFFFFFF
    got = struct.unpack_from("<I", data, len(data) - 4)[0]
    if got != want:
        fail(f"{image}: image_crc32 0x{got:08x}, the bytes before it give 0x{want:08x}")
    # Replacing the last word by the CRC of what precedes it changes nothing.
    rebuilt = data[:-4] + struct.pack("<I", want)
    if rebuilt != data:
        fail(f"{image}: rewriting the CRC changed the file")


def check_payload(image, raw_path):
    data = open(image, "rb").read()
    start, size = struct.unpack_from("<II", data, 0x248)
    begin = PROTECTED_START + start
    if begin + size > len(data):
        fail(f"{image}: payload [0x{begin:x}, +0x{size:x}) beyond the file end")
    payload = data[begin:begin + size]
    trailing = struct.unpack_from("<I", payload, size - 4)[0]
    decoded = subprocess.run(["lz4", "-d", "-c"], input=payload[:-4], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=False)
    if decoded.returncode != 0:
        fail(f"{image}: lz4 -d refused the payload: {decoded.stderr.decode().strip()}")
    raw = open(raw_path, "rb").read()
    if decoded.stdout != raw:
        fail(f"{image}: lz4 -d gives 0x{len(decoded.stdout):x} bytes that differ from {raw_path}")
    if trailing != len(raw):
        fail(f"{image}: trailing size word 0x{trailing:x}, raw is 0x{len(raw):x} bytes")


def check_sections(image):
    out = subprocess.run(["objdump", "-h", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, check=False)
    if out.returncode != 0:
        fail(f"{image}: objdump -h failed: {out.stderr.strip()}")
    if "file format pei-x86-64" not in out.stdout:
        fail(f"{image}: objdump does not read it as pei-x86-64:\n{out.stdout}")
    names = []
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit():
            names.append(fields[1])
    if names != [".setup", ".compat", ".text", ".data"]:
        fail(f"{image}: sections {names}, expected .setup .compat .text .data")


def main():
    if len(sys.argv) < 3:
        fail("usage: image_oracle.py crc|payload|sections IMAGE [RAW]")
    what, image = sys.argv[1], sys.argv[2]
    if what == "crc":
        check_crc(image)
    elif what == "payload":
        check_payload(image, sys.argv[3])
    elif what == "sections":
        check_sections(image)
    else:
        fail(f"unknown check {what}")


if __name__ == "__main__":
    main()
