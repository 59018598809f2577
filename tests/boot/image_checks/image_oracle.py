#!/usr/bin/env python3
"""Independent checks of a built bootimage with Python's own zlib and the lz4
command: the trailing CRC (and that the inspector notices a wrong one), the
payload against the packer's raw output, and the section table as objdump
reads it."""
import struct
import subprocess
import sys
import tempfile
import zlib

PROTECTED_START = 0x5000


def fail(message):
    print(f"image_oracle: {message}", file=sys.stderr)
    sys.exit(1)


def image_crc32(data):
    """Reflected 0xEDB88320, initial value all ones, no final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def inspector_crc_complaint(inspect, wrapper, data):
    with tempfile.NamedTemporaryFile(prefix="oracle-crc-") as f:
        f.write(data)
        f.flush()
        run = subprocess.run([inspect, "--check", "--wrapper", wrapper, f.name], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, check=False)
    return run.returncode, "image_crc32 does not match" in run.stdout


def check_crc(image, inspect=None, wrapper=None):
    if image_crc32(b"123456789") != 0x340BC6D9:
        fail("the oracle's CRC-32 convention is wrong")
    data = open(image, "rb").read()
    want = image_crc32(data[:-4])
    got = struct.unpack_from("<I", data, len(data) - 4)[0]
    if got != want:
        fail(f"{image}: image_crc32 0x{got:08x}, the bytes before it give 0x{want:08x}")
    if not inspect:
        return
    # The inspector must notice a CRC word that is off by one bit, and a change
    # to the last byte the CRC covers; rewriting the CRC of the changed copy
    # must satisfy it again.
    bad_word = data[:-4] + struct.pack("<I", got ^ 0x00010000)
    last = len(data) - 5
    changed = data[:last] + bytes([data[last] ^ 0x80]) + data[-4:]
    rewritten = changed[:-4] + struct.pack("<I", image_crc32(changed[:-4]))
    if rewritten[-4:] == data[-4:]:
        fail(f"{image}: the CRC does not change with the last byte it covers")
    for what, copy in (("a CRC word off by one bit", bad_word), ("a changed last byte", changed)):
        status, complaint = inspector_crc_complaint(inspect, wrapper, copy)
        if status == 0 or not complaint:
            fail(f"{image}: image_inspect --check does not refuse {what} (status {status})")
    if inspector_crc_complaint(inspect, wrapper, rewritten)[1]:
        fail(f"{image}: image_inspect --check refuses the CRC rewritten over the changed copy")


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
        fail("usage: image_oracle.py crc IMAGE [INSPECT WRAPPER] | payload IMAGE RAW | sections IMAGE")
    what, image = sys.argv[1], sys.argv[2]
    if what == "crc":
        check_crc(image, *sys.argv[3:5])
    elif what == "payload":
        check_payload(image, sys.argv[3])
    elif what == "sections":
        check_sections(image)
    else:
        fail(f"unknown check {what}")


if __name__ == "__main__":
    main()
