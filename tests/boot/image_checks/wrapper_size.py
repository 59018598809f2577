#!/usr/bin/env python3
"""Size checks of the wrapper (the image's protected-mode part).

  wrapper_size.py budget INSPECT WRAPPER IMAGE LIMIT
      the code and read-only data image_inspect reports stay within LIMIT
  wrapper_size.py lz4 WRAPPER
      of the lz4 library only the block decoders the unpacker calls are
      linked in: a compressor, stream or dictionary function (or any other
      entry point) there is code the image never runs
  wrapper_size.py kept WRAPPER
      what the collection cannot see is used stays: the head stack, reached
      only through the symbol at its top"""
import re
import subprocess
import sys

# What boot/extract/unpack.cc calls.
LZ4_CALLED = {"LZ4_decompress_safe", "LZ4_decompress_safe_partial", "LZ4_decompress_safe_withPrefix64k"}


def fail(message):
    print(f"wrapper_size: {message}", file=sys.stderr)
    sys.exit(1)


def run(cmd):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    if out.returncode != 0:
        fail(f"{' '.join(cmd)} failed:\n{out.stdout}")
    return out.stdout


def check_budget(inspect, wrapper, image, limit):
    report = run([inspect, "--wrapper", wrapper, image])
    m = re.search(r"^wrapper code \+ read-only data: (0x[0-9a-f]+) bytes", report, re.M)
    if not m:
        fail("image_inspect printed no code + read-only data figure")
    size = int(m.group(1), 16)
    if size > limit:
        # Largest first, for whoever has to find the bytes.
        biggest = [l for l in run(["nm", "--size-sort", "-S", "-C", "-r", wrapper]).splitlines()
                   if l.split()[2] in "tTrR"][:12]
        fail(f"code + read-only data 0x{size:x} bytes, above the budget of 0x{limit:x} by 0x{size - limit:x}; "
             "largest symbols:\n  " + "\n  ".join(biggest))
    print(f"code + read-only data 0x{size:x} of 0x{limit:x}")


def check_lz4(wrapper):
    names = set()
    for line in run(["nm", wrapper]).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW" and fields[2].startswith("LZ4_"):
            names.add(fields[2])
    extra = sorted(names - LZ4_CALLED)
    if extra:
        fail(f"lz4 functions the image never calls are linked in: {', '.join(extra)}")
    if not names:
        fail("no lz4 decoder in the wrapper at all: is this the wrapper?")
    print("lz4 in the wrapper: " + ", ".join(sorted(names)))


def check_kept(wrapper):
    symbols = {}
    for line in run(["nm", wrapper]).splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    if "head_stack_area" not in symbols:
        fail("the head stack is not linked in: head_stack_top points at whatever follows")
    size = symbols["head_stack_top"] - symbols["head_stack_area"]
    if size != 0x4000:
        fail(f"the head stack below head_stack_top is 0x{size:x} bytes, not 0x4000")
    print("head stack kept")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "budget":
        check_budget(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5], 0))
    elif len(sys.argv) == 3 and sys.argv[1] == "lz4":
        check_lz4(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "kept":
        check_kept(sys.argv[2])
    else:
        fail("usage: wrapper_size.py budget INSPECT WRAPPER IMAGE LIMIT | lz4 WRAPPER | kept WRAPPER")


if __name__ == "__main__":
    main()
