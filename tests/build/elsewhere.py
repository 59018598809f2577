#!/usr/bin/env python3
"""A second clean build of the same sources in other folders, compared with a
reference build byte for byte: the image and every module file.

  elsewhere.py build   --source SRC --reference BUILD --dir DIR [--jobs N]
  elsewhere.py compare --reference BUILD --dir DIR
  elsewhere.py clean   --dir DIR

`build` copies the source tree (what git tracks plus untracked files it does
not ignore, else everything but the reference build) to DIR/copied-source,
configures DIR/other-build like the reference and builds only the targets that
make the image and the module files."""
import argparse
import os
import shutil
import subprocess
import sys
import time

TARGETS = ["bootimage", "kernel_modules"]
# Cache entries that change what is built; copied from the reference.
MIRRORED = ["CMAKE_BUILD_TYPE", "BOOT_KERNEL_ELF", "BOOT_SANITIZE", "LZ4_SOURCE_DIR",
            "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_ASM_COMPILER"]


def fail(message):
    print(f"elsewhere: {message}", file=sys.stderr)
    sys.exit(1)


def cache_values(build):
    values = {}
    path = os.path.join(build, "CMakeCache.txt")
    if not os.path.isfile(path):
        fail(f"{build} is not a configured build (no CMakeCache.txt)")
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith(("#", "//")) or "=" not in line or ":" not in line.split("=", 1)[0]:
            continue
        key, value = line.rstrip("\n").split("=", 1)
        name, kind = key.split(":", 1)
        values[name] = (kind, value)
    return values


def source_files(source, reference):
    try:
        out = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if d != ".git" and os.path.realpath(os.path.join(top, d)) != os.path.realpath(reference)]
            names += [os.path.relpath(os.path.join(top, f), source) for f in files]
    skip = os.path.realpath(reference) + os.sep
    return [n for n in names if os.path.isfile(os.path.join(source, n))
            and not os.path.realpath(os.path.join(source, n)).startswith(skip)]


def build(args):
    start = time.monotonic()
    source = os.path.realpath(args.source)
    copy = os.path.join(args.dir, "copied-source")
    out = os.path.join(args.dir, "other-build")
    shutil.rmtree(args.dir, ignore_errors=True)
    for name in source_files(source, args.reference):
        dest = os.path.join(copy, name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(os.path.join(source, name), dest)
    cache = cache_values(args.reference)
    defines = [f"-D{n}:{cache[n][0]}={cache[n][1]}" for n in MIRRORED if n in cache]
    generator = cache.get("CMAKE_GENERATOR", ("", "Ninja"))[1]
    subprocess.run(["cmake", "-S", copy, "-B", out, "-G", generator] + defines, check=True,
                   stdout=subprocess.DEVNULL)
    # A fresh configure must give the test commands a second one gives: a
    # value read before the folder that sets it is empty only the first time,
    # which is what every clean checkout sees.
    first = test_files(out)
    subprocess.run(["cmake", "-S", copy, "-B", out], check=True, stdout=subprocess.DEVNULL)
    changed = sorted(n for n in set(first) | set(test_files(out)) if first.get(n) != test_files(out).get(n))
    if changed:
        fail("a second configure changes the tests of: " + ", ".join(changed))
    subprocess.run(["cmake", "--build", out, f"-j{args.jobs}", "--target"] + TARGETS, check=True,
                   stdout=subprocess.DEVNULL)
    print(f"elsewhere: built {' '.join(TARGETS)} in {out} in {time.monotonic() - start:.0f} s")


def test_files(build):
    """Every CTestTestfile.cmake of a build folder, by its relative path."""
    files = {}
    for top, _, names in os.walk(build):
        if "CTestTestfile.cmake" in names:
            path = os.path.join(top, "CTestTestfile.cmake")
            files[os.path.relpath(path, build)] = open(path).read()
    return files


def built_files(build):
    """The image and the module files: every regular file directly in modules/
    that the build system did not write for itself."""
    files = ["image/bootimage"]
    mods = os.path.join(build, "modules")
    if os.path.isdir(mods):
        for name in sorted(os.listdir(mods)):
            if os.path.isfile(os.path.join(mods, name)) and not name.endswith(".cmake"):
                files.append(f"modules/{name}")
    return files


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare(args):
    out = os.path.join(args.dir, "other-build")
    want, got = built_files(args.reference), built_files(out)
    if len(want) < 2:
        fail(f"{args.reference} holds no module files")
    if want != got:
        fail(f"the builds made different files: {want} and {got}")
    bad = []
    for name in want:
        a = open(os.path.join(args.reference, name), "rb").read()
        b = open(os.path.join(out, name), "rb").read()
        if a != b:
            bad.append(f"{name}: 0x{len(a):x} and 0x{len(b):x} bytes, first difference at 0x{first_difference(a, b):x}")
    if bad:
        fail("builds in different folders differ:\n  " + "\n  ".join(bad))
    print(f"elsewhere: {len(want)} files identical: {' '.join(want)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["build", "compare", "clean"])
    p.add_argument("--source")
    p.add_argument("--reference")
    p.add_argument("--dir", required=True)
    p.add_argument("--jobs", type=int, default=3)
    args = p.parse_args()
    if args.what == "build":
        build(args)
    elif args.what == "compare":
        compare(args)
    else:
        shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
