#!/usr/bin/env python3
"""The build tools as a user runs them by hand: help, usage errors, what
happens to the user's files, and which files the inspector refuses.

  tool_cli.py GROUP --tools DIR --work DIR [--kernel F] [--refused-kernel F]
              [--wrapper F] [--other-wrapper F] [--setup F] [--bad-setup F] [--image F]
              [--modules DIR]
GROUP: help | usage | files | paths | pack | inspect."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

TOOLS = {
    # tool: flags its help must explain
    "payload_pack": ["--kernel", "--out-payload", "--out-asm", "--out-raw"],
    "image_build": ["--wrapper", "--setup", "--out"],
    "image_inspect": ["--check", "--wrapper", "bootimage"],
    "modfinish": ["--name", "--out", "--imports-from", "--exports-out", "objects"],
}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def run(a, tool, *args, cwd=None):
    path = os.path.join(a.tools, tool, tool)
    return subprocess.run([path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace", cwd=cwd, check=False, timeout=60)


def group_help(a):
    for tool, flags in TOOLS.items():
        for flag in ("--help", "-h"):
            r = run(a, tool, flag)
            name = f"{tool} {flag}"
            check(r.returncode == 0, f"{name}: exit {r.returncode}, expected 0")
            check(r.stderr == "", f"{name}: writes to standard error: {r.stderr!r}")
            lines = r.stdout.splitlines()
            check(bool(lines) and lines[0].endswith(".") and len(lines[0].split()) > 4,
                  f"{name}: first line does not say what the tool does: {lines[:1]}")
            check(f"usage: {tool} " in r.stdout, f"{name}: no usage line")
            for f in flags:
                # each flag on a line of its own with an explanation behind it
                check(re.search(rf"^[ \t]+{re.escape(f)}\b(?:.*\S)?[ \t]{{2,}}\S", r.stdout, re.M) is not None,
                      f"{name}: flag {f} not explained")
            check(re.search(r"^Example:\n  " + tool + r" \S", r.stdout, re.M) is not None, f"{name}: no example")
            # a file the usage line names (not a placeholder) has the same name in the example
            pairs = lambda line: dict(re.findall(r"(--[\w-]+) ([^\s\[\]-]\S*?)\]?(?=\s|$)", line or ""))
            usage_line = re.search(rf"^usage: ({tool} .*)$", r.stdout, re.M)
            example = re.search(rf"^  ({tool} .*)$", r.stdout.split("Example:")[-1], re.M)
            named, shown = pairs(usage_line and usage_line[1]), pairs(example and example[1])
            for f, value in named.items():
                if "." in value and f in shown:
                    check(os.path.basename(shown[f]) == value,
                          f"{name}: the example gives {f} {shown[f]}, the usage line {f} {value}")


    # the build-time table generator takes the same treatment
    if a.generator:
        gen = lambda *args: subprocess.run([sys.executable, a.generator, *args], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True, check=False)
        r = gen("--help")
        check(r.returncode == 0 and "notation" in r.stdout and "Example:" in r.stdout and r.stderr == "",
              f"generate.py --help: exit {r.returncode}, {r.stdout!r}")
        r = gen("only-one")
        check(r.returncode == 2 and "usage: generate.py" in r.stderr, f"generate.py with one operand: exit {r.returncode}")
        same = os.path.join(a.work, "notation.txt")
        with open(same, "w") as f:
            f.write("table primary\n")
        r = gen(same, same)
        check(r.returncode == 2 and "is the input" in r.stderr, f"generate.py output = input: exit {r.returncode}")
        with open(same) as f:
            check(f.read() == "table primary\n", "generate.py overwrote its input")


def group_usage(a):
    w = a.work
    k = os.path.join(w, "k.elf")
    shutil.copyfile(a.kernel, k)
    cases = [
        # tool, args, what standard error must name
        ("image_inspect", ["--bogus", a.image], r"unknown option --bogus"),
        ("image_inspect", ["--wrapper"], r"--wrapper needs a file"),
        ("image_inspect", [a.image, a.image], r"two images given"),
        ("image_inspect", [], r"bootimage is required"),
        ("payload_pack", ["--kernel", k], r"--out-payload is required"),
        ("payload_pack", ["--kernel", k, "--out-payload", "p", "--out-asm", "s", "--out-raw", "r", "x"],
         r"unexpected operand \(x\)"),
        ("payload_pack", ["--kernel", k, "--kernel", k, "--out-payload", "p", "--out-asm", "s", "--out-raw", "r"],
         r"--kernel given more than once"),
        ("image_build", ["--wrapper", a.wrapper, "--out", os.path.join(w, "img")], r"--setup is required"),
        ("image_build", ["--wrapper", a.wrapper, "--setup"], r"--setup needs a file"),
        ("modfinish", ["--out", os.path.join(w, "m.module"), k], r"--name is required"),
        ("modfinish", ["--name", "m", "--out", os.path.join(w, "m.module")],
         r"no objects given: name the module's compiled objects \(its \.o files\) after the flags"),
        ("modfinish", ["--bogus"], r"unknown option --bogus"),
    ]
    for tool, args, message in cases:
        name = f"{tool} {' '.join(os.path.basename(x) for x in args)}"
        r = run(a, tool, *args)
        check(r.returncode == 2, f"{name}: exit {r.returncode}, expected 2")
        check(r.stdout == "", f"{name}: writes to standard output: {r.stdout!r}")
        check(re.search(rf"^{tool}: .*(?:{message})", r.stderr, re.M) is not None,
              f"{name}: standard error does not say /{message}/: {r.stderr!r}")
        m = re.search(rf"(?:{message}).*\n(?:.*\n)*?usage: {tool} ", r.stderr)
        check(m is not None, f"{name}: the message is not followed by the usage line: {r.stderr!r}")
    check(not os.path.exists(os.path.join(w, "img")), "image_build without --setup wrote an image")


def snapshot(path):
    with open(path, "rb") as f:
        return f.read()


def strays(directory, known):
    return sorted(set(os.listdir(directory)) - set(known))


def group_files(a):
    w = os.path.join(a.work, "files")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(os.path.join(w, "sub"))
    mine = os.path.join(w, "mine.elf")
    shutil.copyfile(a.refused_kernel, mine)
    good = os.path.join(w, "good.elf")
    shutil.copyfile(a.kernel, good)
    os.link(mine, os.path.join(w, "hard.elf"))
    os.symlink("mine.elf", os.path.join(w, "soft.elf"))
    original = snapshot(mine)
    outs = lambda p: ["--out-payload", p + ".bin", "--out-asm", p + ".S", "--out-raw", p + ".raw"]
    known = ["sub", "mine.elf", "good.elf", "hard.elf", "soft.elf"]

    # an output naming the input, however spelled, is refused and the input kept
    for spelling in ("mine.elf", "./sub/../mine.elf", os.path.abspath(mine), "hard.elf", "soft.elf"):
        for flag in ("--out-raw", "--out-payload", "--out-asm"):
            args = ["--kernel", "mine.elf", "--out-payload", "p.bin", "--out-asm", "p.S", "--out-raw", "p.raw"]
            args[args.index(flag) + 1] = spelling
            r = run(a, "payload_pack", *args, cwd=w)
            name = f"payload_pack {flag} {spelling} (the input)"
            check(r.returncode == 2, f"{name}: exit {r.returncode}, expected 2")
            check("is the input" in r.stderr, f"{name}: not refused as the input: {r.stderr!r}")
            check(os.path.exists(mine) and snapshot(mine) == original, f"{name}: the input changed or vanished")
            check(strays(w, known) == [], f"{name}: left {strays(w, known)}")
    r = run(a, "payload_pack", "--kernel", "good.elf", "--out-payload", "same", "--out-asm", "p.S",
            "--out-raw", "./same", cwd=w)
    check(r.returncode == 2 and "two outputs name the same file" in r.stderr,
          f"payload_pack with two outputs on one file: exit {r.returncode}, {r.stderr!r}")
    check(strays(w, known) == [], f"two outputs on one file: left {strays(w, known)}")

    # a refused kernel leaves earlier outputs as they were and nothing else
    old = {ext: f"old {ext}\n".encode() for ext in (".bin", ".S", ".raw")}
    for ext, data in old.items():
        with open(os.path.join(w, "p" + ext), "wb") as f:
            f.write(data)
    known += ["p.bin", "p.S", "p.raw"]
    r = run(a, "payload_pack", "--kernel", "mine.elf", *outs("p"), cwd=w)
    check(r.returncode == 1 and "payload_pack: error:" in r.stderr,
          f"payload_pack with a refused kernel: exit {r.returncode}, {r.stderr!r}")
    for ext, data in old.items():
        check(snapshot(os.path.join(w, "p" + ext)) == data, f"a refused kernel changed the old p{ext}")
    check(strays(w, known) == [], f"a refused kernel left {strays(w, known)}")
    # a good one replaces them, with nothing left beside
    r = run(a, "payload_pack", "--kernel", "good.elf", *outs("p"), cwd=w)
    check(r.returncode == 0, f"payload_pack good.elf: exit {r.returncode}, {r.stderr!r}")
    for ext, data in old.items():
        check(snapshot(os.path.join(w, "p" + ext)) != data, f"payload_pack did not replace p{ext}")
    check(strays(w, known) == [], f"payload_pack good.elf left {strays(w, known)}")

    # image_build: the output naming an input; a refused setup keeps the old image
    wrapper = os.path.join(w, "wrapper.elf")
    shutil.copyfile(a.wrapper, wrapper)
    known.append("wrapper.elf")
    wrapper_bytes = snapshot(wrapper)
    r = run(a, "image_build", "--wrapper", "wrapper.elf", "--setup", a.setup, "--out", "./wrapper.elf", cwd=w)
    check(r.returncode == 2 and "is the input" in r.stderr, f"image_build --out the wrapper: {r.returncode} {r.stderr!r}")
    check(snapshot(wrapper) == wrapper_bytes, "image_build --out the wrapper changed it")
    with open(os.path.join(w, "img"), "wb") as f:
        f.write(b"old image\n")
    known.append("img")
    r = run(a, "image_build", "--wrapper", "wrapper.elf", "--setup", a.bad_setup, "--out", "img", cwd=w)
    check(r.returncode == 1, f"image_build with a refused setup: exit {r.returncode}")
    check(snapshot(os.path.join(w, "img")) == b"old image\n", "a refused setup changed the old image")
    check(strays(w, known) == [], f"a refused setup left {strays(w, known)}")

    # modfinish: a failing step keeps the old module, removes its intermediate files
    obj = os.path.join(w, "plain.o")
    subprocess.run(["as", "--64", "-o", obj, "-"], input=b".text\nnop\n", check=True)
    with open(os.path.join(w, "m.module"), "wb") as f:
        f.write(b"old module\n")
    known += ["plain.o", "m.module"]
    r = run(a, "modfinish", "--name", "m", "--out", "m.module", "plain.o", cwd=w)
    check(r.returncode == 1 and "no module record" in r.stderr, f"modfinish without a record: {r.returncode} {r.stderr!r}")
    check(snapshot(os.path.join(w, "m.module")) == b"old module\n", "a failed modfinish changed the old module")
    check(strays(w, known) == [], f"a failed modfinish left {strays(w, known)}")
    r = run(a, "modfinish", "--name", "m", "--out", "plain.o", "plain.o", cwd=w)
    check(r.returncode == 2 and "is the input" in r.stderr, f"modfinish --out its object: {r.returncode} {r.stderr!r}")
    # modfinish stopped by a signal while its linker runs: its temporary
    # files go with it, the old module stays
    fake = os.path.join(w, "fakebin")
    os.makedirs(fake)
    with open(os.path.join(fake, "ld"), "w") as f:
        f.write('#!/bin/sh\ntouch "$LD_READY"\nexec sleep 60\n')
    os.chmod(os.path.join(fake, "ld"), 0o755)
    known += ["fakebin"]
    for sig in (signal.SIGTERM, signal.SIGINT):
        ready = os.path.join(fake, "ready")
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"], LD_READY=ready)
        p = subprocess.Popen([os.path.join(a.tools, "modfinish", "modfinish"), "--name", "m", "--out", "m.module",
                              "plain.o"], cwd=w, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        for _ in range(300):
            if os.path.exists(ready) or p.poll() is not None:
                break
            time.sleep(0.05)
        during = strays(w, known)
        p.send_signal(sig)
        try:
            status = p.wait(timeout=20)
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)  # the sleeping stand-in linker
            except ProcessLookupError:
                pass
        os.unlink(ready) if os.path.exists(ready) else None
        check(any(".tmp-" in n for n in during), f"modfinish ({sig.name}): no temporary file while its linker ran: {during}")
        check(status == -sig, f"modfinish ({sig.name}): ended with {status}, not by the signal")
        check(strays(w, known) == [], f"modfinish stopped by {sig.name} left {strays(w, known)}")
        check(snapshot(os.path.join(w, "m.module")) == b"old module\n", f"modfinish stopped by {sig.name} changed the module")
    if a.modules:
        left = [n for n in os.listdir(a.modules) if ".tmp-" in n or n.endswith((".joined.o", ".extra.o", ".extra.s"))]
        check(left == [], f"the build's modfinish runs left {left} in {a.modules}")


def group_paths(a):
    """Inputs and outputs that are not plain files: each named with what is
    wrong, before any work, and nothing left behind."""
    w = os.path.join(a.work, "paths")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(os.path.join(w, "adir"))
    shutil.copyfile(a.kernel, os.path.join(w, "k.elf"))
    open(os.path.join(w, "empty.o"), "wb").close()
    subprocess.run(["as", "--64", "-o", os.path.join(w, "plain.o"), "-"], input=b".text\nnop\n", check=True)
    subprocess.run(["as", "--32", "-o", os.path.join(w, "plain32.o"), "-"], input=b".text\nnop\n", check=True)
    known = sorted(os.listdir(w))
    pack = lambda payload="p.bin", asm="p.S", raw="p.raw": ["--kernel", "k.elf", "--out-payload", payload,
                                                             "--out-asm", asm, "--out-raw", raw]
    build = lambda out="img", wrapper=a.wrapper: ["--wrapper", wrapper, "--setup", a.setup, "--out", out]
    finish = lambda *objects, out="m.module", extra=(): ["--name", "m", "--out", out, *extra, *objects]
    is_dir = r"cannot read adir: it is a directory, not a file"
    no_dir = r"cannot write (\S+): its directory nodir does not exist"
    out_dir = r"the output adir is a directory: name a file"
    not_object = r"not a relocatable object; give the module's compiled objects"
    cases = [
        # tool, args, exit status, what standard error must say
        ("payload_pack", ["--kernel", "adir", *pack()[2:]], 1, is_dir),
        ("payload_pack", ["--kernel", "/dev/zero", *pack()[2:]], 1, r"cannot read /dev/zero: it is a device, not a file"),
        ("image_inspect", ["/dev/zero"], 1, r"cannot read /dev/zero: it is a device, not a file"),
        ("image_build", build(wrapper="adir"), 1, is_dir),
        ("image_inspect", ["adir"], 1, is_dir),
        ("image_inspect", ["--wrapper", "adir", a.image], 1, is_dir),
        ("modfinish", finish("plain.o", extra=["--imports-from", "adir"]), 1, is_dir),
        ("modfinish", finish("adir"), 1, is_dir),
        ("modfinish", finish("empty.o"), 1, r"empty\.o: an empty file, " + not_object),
        ("modfinish", finish("k.elf"), 1, r"k\.elf: an ELF64 executable, " + not_object),
        ("modfinish", ["--name", "", "--out", "m.module", "plain.o"], 2, r"--name is empty"),
        # a kernel proper given where the wrapper or the setup goes
        ("image_build", build(wrapper="k.elf"), 1, r"k\.elf: not the linked boot wrapper \(it has no symbol head32_entry"),
        ("image_build", ["--wrapper", a.wrapper, "--setup", "plain32.o", "--out", "img"], 1,
         r"plain32\.o: not the linked real-mode setup \(it has no symbol kernel_version"),
        ("image_inspect", ["--wrapper", "k.elf", a.image], 1,
         r"k\.elf: not the linked boot wrapper \(it has no symbol image_size_constants"),
        ("payload_pack", pack(asm="adir"), 2, out_dir),
        ("image_build", build(out="adir"), 2, out_dir),
        ("modfinish", finish("plain.o", out="adir"), 2, out_dir),
        ("payload_pack", pack(raw="nodir/p.raw"), 1, no_dir),
        ("image_build", build(out="nodir/img"), 1, no_dir),
        ("modfinish", finish("plain.o", out="nodir/m.module"), 1, no_dir),
        ("modfinish", finish("plain.o", extra=["--exports-out", "nodir/m.exports"]), 1, no_dir),
    ]
    os.symlink("nodir/p.bin", os.path.join(w, "dangling"))
    os.symlink("later.raw", os.path.join(w, "later"))
    known += ["dangling", "later"]
    cases += [
        ("payload_pack", pack(payload="dangling"), 1, r"cannot write dangling: its directory nodir does not exist"),
        ("payload_pack", pack(payload="later", raw="later.raw"), 2, r"two outputs name the same file \(later and later.raw\)"),
    ]
    for tool, args, status, message in cases:
        name = f"{tool} {' '.join(os.path.basename(x) for x in args)}"
        r = run(a, tool, *args, cwd=w)
        check(r.returncode == status, f"{name}: exit {r.returncode}, expected {status}: {r.stderr!r}")
        check(re.search(rf"^{tool}: (error: )?{message}", r.stderr, re.M) is not None,
              f"{name}: standard error does not say /{message}/: {r.stderr!r}")
        check(strays(w, known) == [], f"{name}: left {strays(w, known)}")
        check(os.listdir(os.path.join(w, "adir")) == [], f"{name}: wrote into adir")

    # a link to a file that does not exist yet is written through and stays a link
    os.symlink("new.bin", os.path.join(w, "ahead"))
    r = run(a, "payload_pack", *pack(payload="ahead"), cwd=w)
    check(r.returncode == 0, f"payload_pack --out-payload through a link: exit {r.returncode}, {r.stderr!r}")
    check(os.path.islink(os.path.join(w, "ahead")) and os.path.isfile(os.path.join(w, "new.bin")),
          "payload_pack replaced a link to a file not yet there instead of writing through it")


def kernel_source(rodata, data_section):
    """An entry that halts, one read-only datum, one quad of data."""
    return (f'\t.text\n\t.globl entry\nentry:\n\thlt\n\t.section .rodata, "a"\n\t{rodata}\n'
            f'\t.section {data_section}\n\t.quad 0\n\t.section .note.GNU-stack, "", @progbits\n').encode()


PACK_KERNEL_S = kernel_source('.ascii "x"', '.data..percpu, "aw"')
# Linked as a kernel proper, the read-only data SKEW above where its virtual
# address puts it; a segment linked at virtual 0 (per-processor data) is not
# in the kernel's virtual range.
PACK_KERNEL_LD = """OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_physical)
V2P = 0xffffffff80000000;
PHDRS { text PT_LOAD FLAGS(5); rodata PT_LOAD FLAGS(4); percpu PT_LOAD FLAGS(6); }
SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - V2P) { *(.text) } :text
  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - V2P + SKEW) { *(.rodata) } :rodata
  . = ALIGN(0x200000);
  PERCPU_PHYS = . - V2P;
  .data..percpu 0 : AT(PERCPU_PHYS) { *(.data..percpu) } :percpu
  /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) }
}
entry_physical = entry - V2P;
"""


GAP_KERNEL_S = kernel_source(".quad entry", '.data, "aw"')
# Code, then read-only data GAP bytes above the next 2 MiB boundary, then data
# on the boundary after it; {extra} may add a program header nothing goes into.
GAP_KERNEL_LD = """OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_physical)
V2P = 0xffffffff80000000;
PHDRS {{ text PT_LOAD FLAGS(5); {extra} rodata PT_LOAD FLAGS(4); data PT_LOAD FLAGS(6); }}
SECTIONS
{{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - V2P) {{ *(.text) }} :text
  . = ALIGN(0x200000) + GAP;
  .rodata : AT(ADDR(.rodata) - V2P) {{ *(.rodata) }} :rodata
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - V2P) {{ *(.data) }} :data
  /DISCARD/ : {{ *(.comment) *(.note.*) *(.eh_frame) }}
}}
entry_physical = entry - V2P;
"""
RELOCS_MISSING = (r"its relocation sections are missing: the kernel was linked without --emit-relocs, or stripped "
                  r"afterwards \(strip removes them, strip -g keeps them\)")


def group_pack(a):
    """Kernels linked the ways users get wrong, as the packer must judge them."""
    w = os.path.join(a.work, "pack")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    obj, script = os.path.join(w, "k.o"), os.path.join(w, "k.ld")
    subprocess.run(["as", "--64", "-o", obj, "-"], input=PACK_KERNEL_S, check=True)
    with open(script, "w") as f:
        f.write(PACK_KERNEL_LD)
    cases = [
        # name, SKEW, exit status, what the packer must say
        ("segments where their virtual addresses say", "0", 0, r"^payload_pack: 0 relocations"),
        ("read-only data 16 MiB above its virtual address", "0x1000000", 1,
         r"^payload_pack: error: .*: the LOAD segment at physical 0x2200000 is linked at virtual 0xffffffff81200000, "
         r"where it would lie at virtual 0xffffffff82200000: the image needs a kernel proper linked at virtual "
         r"0xffffffff81000000 and physical 0x1000000"),
    ]
    for name, skew, status, message in cases:
        kernel = os.path.join(w, f"k-{skew}.elf")
        subprocess.run(["ld", "-T", script, "--defsym", f"SKEW={skew}", "--emit-relocs", "-z", "max-page-size=0x200000",
                        "-o", kernel, obj], check=True)
        r = run(a, "payload_pack", "--kernel", kernel, "--out-payload", "p.bin", "--out-asm", "p.S",
                "--out-raw", "p.raw", cwd=w)
        check(r.returncode == status, f"{name}: exit {r.returncode}, expected {status}: {r.stderr!r}")
        check(re.search(message, r.stdout + r.stderr, re.M) is not None, f"{name}: not /{message}/: {r.stderr!r}")

    # Segments with a gap between them, an empty program header, relocation
    # sections missing. The read-only data holds the address of the entry.
    gap_obj = os.path.join(w, "gap.o")
    subprocess.run(["as", "--64", "-o", gap_obj, "-"], input=GAP_KERNEL_S, check=True)

    def pack_gap(gap, extra="", relocs=True, strip=False):
        script = os.path.join(w, f"gap-{gap:x}{'-extra' if extra else ''}.ld")
        with open(script, "w") as f:
            f.write(GAP_KERNEL_LD.format(extra=extra))
        kernel = script[:-3] + f"{'' if relocs else '-norel'}{'-strip' if strip else ''}.elf"
        subprocess.run(["ld", "-T", script, "--defsym", f"GAP={gap:#x}", "-z", "max-page-size=0x200000",
                        *(["--emit-relocs"] if relocs else []), "-o", kernel, gap_obj], check=True)
        if strip:
            subprocess.run(["strip", kernel], check=True)
        return run(a, "payload_pack", "--kernel", kernel, "--out-payload", "p.bin", "--out-asm", "p.S",
                   "--out-raw", "p.raw", cwd=w)

    cases = [
        # name, pack_gap arguments, exit status, what the packer must say
        ("no gap", dict(gap=0), 0, r"^payload_pack: 1 relocations \(64-bit 1,"),
        ("read-only data after a 4 MiB gap, over the data's file bytes", dict(gap=0x400000), 1,
         r"^payload_pack: error: .*: LOAD segment 1 at 0x1600000 would be placed over the file bytes "
         r"\[0x600000, 0x600008\) of LOAD segment 2 \(at 0x1800000\), which is moved after it: .*from its file "
         r"offset \(here 0x400000\) to its place from the kernel's start \(0x600000\); this one lies higher, after "
         r"a gap of 0x400000 bytes below it\. To fix, move it and the segments above it: start it at 0x1400000 "
         r"\(a gap of 0x200000 bytes\); or at 0x1800000 \(a gap of 0x600000 bytes\)$"),
        ("an empty program header", dict(gap=0, extra="unused PT_LOAD FLAGS(6);"), 1,
         r"^payload_pack: error: .*: LOAD segment at 0x0 is empty \(no file bytes, no memory\), as the linker "
         r"leaves a program header no section went into; .*: remove it from the linker script's PHDRS$"),
        ("stripped after the link", dict(gap=0, strip=True), 1,
         r"^payload_pack: error: .*: " + RELOCS_MISSING + r"; it has no symbol table either, as a stripped file "
         r"has; the loaded bytes at 0xffffffff81200000 hold the kernel address 0xffffffff81000000"),
        ("linked without --emit-relocs", dict(gap=0, relocs=False), 1,
         r"^payload_pack: error: .*: " + RELOCS_MISSING + r"; the loaded bytes at 0xffffffff81200000 hold"),
    ]
    for name, args, status, message in cases:
        r = pack_gap(**args)
        check(r.returncode == status, f"{name}: exit {r.returncode}, expected {status}: {r.stderr!r}")
        check(re.search(message, r.stdout + r.stderr, re.M) is not None, f"{name}: not /{message}/: {r.stderr!r}")
        # every start address the refusal proposes must be one the packer takes
        for start in re.findall(r"(?:start it|or) at (0x[0-9a-f]+) \(a gap", r.stderr):
            moved = pack_gap(gap=int(start, 16) - 0x1200000)
            check(moved.returncode == 0, f"{name}: the proposed start {start} is refused too: {moved.stderr!r}")


def group_inspect(a):
    w = os.path.join(a.work, "inspect")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    image = snapshot(a.image)
    files = {
        "kernel ELF": (snapshot(a.kernel), r"an ELF64 executable, not a boot image"),
        "wrapper ELF": (snapshot(a.wrapper), r"an ELF64 position-independent executable or shared object, not a boot image"),
        "random bytes": (bytes((i * 2654435761 >> 13) & 0xff for i in range(0x20000)), r'no "MZ" signature'),
        "empty file": (b"", r"0x0 bytes, too short for a boot image"),
        "half an image": (image[:len(image) // 2], r"truncated: the loader header announces 0x[0-9a-f]+ bytes"),
        "headers only": (image[:0x5000], r"0x5000 bytes, too short for a boot image"),
        "a PE file without the loader header": (image[:0x202] + b"XXXX" + image[0x206:], r'no "HdrS" loader header'),
    }
    for name, (data, reason) in files.items():
        path = os.path.join(w, re.sub(r"\W+", "_", name))
        with open(path, "wb") as f:
            f.write(data)
        for extra in ([], ["--check"]):
            r = run(a, "image_inspect", *extra, path)
            what = f"image_inspect {' '.join(extra)} on {name}"
            check(r.returncode == 1, f"{what}: exit {r.returncode}, expected 1")
            check(r.stdout == "", f"{what}: describes it anyway: {r.stdout[:200]!r}")
            check(re.search(r"^image_inspect: error: .*: not a boot image: " + reason, r.stderr, re.M) is not None,
                  f"{what}: reason not /{reason}/: {r.stderr!r}")
    r = run(a, "image_inspect", a.image)
    check(r.returncode == 0 and "loader_header:" in r.stdout, f"image_inspect on the image: exit {r.returncode}")
    # another build's wrapper is named as such before the relations it breaks
    r = run(a, "image_inspect", "--check", "--wrapper", a.other_wrapper, a.image)
    lines = r.stderr.splitlines()
    check(r.returncode == 1 and len(lines) > 1, f"image_inspect --check with another wrapper: exit {r.returncode}")
    check(bool(lines) and re.match(rf"^image_inspect: .*: the wrapper {re.escape(a.other_wrapper)} does not belong "
                                   r"to this image: \d+ of its \d+ loaded bytes differ from the image's, "
                                   r"the first at L \+ 0x[0-9a-f]+ \(give the wrapper\.elf of the build that made "
                                   r"the image", lines[0]) is not None,
          f"image_inspect --check with another wrapper: the first line does not say so: {lines[:1]}")
    r = run(a, "image_inspect", "--check", "--wrapper", a.wrapper, a.image)
    check(r.returncode == 0 and r.stderr == "", f"image_inspect --check with its own wrapper: {r.stderr!r}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=["help", "usage", "files", "paths", "pack", "inspect"])
    for opt in ("--tools", "--work", "--kernel", "--refused-kernel", "--wrapper", "--other-wrapper", "--setup",
                "--bad-setup", "--image", "--modules", "--generator"):
        p.add_argument(opt)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    {"help": group_help, "usage": group_usage, "files": group_files, "paths": group_paths, "pack": group_pack,
     "inspect": group_inspect}[a.group](a)
    if failures:
        print(f"tool_cli {a.group}: {len(failures)} failure(s)", file=sys.stderr)
        return 1
    print(f"tool_cli {a.group}: all cases pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
