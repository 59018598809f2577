#!/usr/bin/env python3
"""Boots of the protected-mode entries under QEMU, through our multiboot test
loader, with the probe kernel as the kernel proper. One scenario per run:
    boot_roads.py SCENARIO --image bootimage --large-image bootimage_large_bss
                  --wrapper wrapper.elf --loader mbloader.elf
                  --probe probe_kernel.elf --unpacked payload_raw.bin --work DIR
(--large-image: the image around the probe with a large uninitialised area;
--noise-image, --noise-data: the image around the probe with a large segment
of incompressible bytes, and those bytes; --wrapper: the real image's link,
for the addresses of its instructions)
Each boot runs under a timeout; the probe's exit status 33 means pass."""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import halt  # noqa: E402
import qmp  # noqa: E402
import spread  # noqa: E402
from kernel_span import kernel_span  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
PASS_STATUS = 33
KERNEL_WINDOW_START = 0xffffffff81000000
KERNEL_WINDOW_END = 0xffffffffc0000000


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def copy_target(header, place):
    """T for an image (its first 4 KiB) placed at PLACE: O + the footprint
    beyond the image's extent."""
    align, = struct.unpack_from("<I", header, 0x230)
    footprint, = struct.unpack_from("<I", header, 0x260)
    pe, = struct.unpack_from("<I", header, 0x3c)
    extent = struct.unpack_from("<I", header, pe + 24 + 0x38)[0] - 0x5000  # SizeOfImage - the protected part's offset
    output = max((place + align - 1) & ~(align - 1), 16 * MiB)
    return output + max(footprint - extent, 0)


class Boot:
    def __init__(self, text, status, timed_out, registers=None):
        self.text = text
        self.status = status
        self.timed_out = timed_out
        self.registers = registers
        self.keys = {}
        self.keep = []
        for line in text.splitlines():
            if "=" not in line:
                continue
            k, v = line.split("=", 1)
            if k == "mbloader_keep":
                what, start, size = v.split(",")
                self.keep.append((what, int(start, 16), int(size, 16)))
            else:
                self.keys[k] = v

    def num(self, key):
        check(key in self.keys, "probe did not report %s" % key)
        v = self.keys[key]
        return int(v, 16) if v.startswith("0x") else int(v)


class Roads:
    def __init__(self, args):
        self.a = args
        os.makedirs(args.work, exist_ok=True)
        self.needed = kernel_span(args.probe, args.unpacked)
        self.count = 0

    def path(self, name):
        return os.path.join(self.a.work, name)

    def boot(self, loader_options, cmdline, memory="512M", cpu=None, initrd=None, image=None,
             timeout=60, halt_after=None, halts=()):
        """halt_after: seconds after which a boot that still runs is stopped
        and proven halted behind one of the HLTs at the addresses HALTS, with
        interrupts off (Boot.halt_problems, Boot.registers)."""
        self.count += 1
        serial = self.path("serial-%d.txt" % self.count)
        if os.path.exists(serial):
            os.remove(serial)
        modules = image or self.a.image
        if initrd:
            modules += "," + initrd
        cmd = ["qemu-system-x86_64", "-m", memory, "-display", "none", "-no-reboot",
               "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-kernel", self.a.loader, "-append", "%s -- %s" % (loader_options, cmdline),
               "-initrd", modules]
        if cpu:
            cmd += ["-cpu", cpu]
        timed_out, registers, problems = False, None, None
        if halt_after is None:
            try:
                status = subprocess.run(cmd, timeout=timeout, stdin=subprocess.DEVNULL).returncode
            except subprocess.TimeoutExpired:
                status, timed_out = None, True
        else:
            status, timed_out, registers, problems = self.stopped_boot(cmd, halt_after, halts)
        text = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
        b = Boot(text, status, timed_out, registers)
        b.halt_problems = problems
        return b

    @staticmethod
    def stopped_boot(cmd, after, halts):
        sockdir = tempfile.mkdtemp(prefix="roads-qmp-")  # short: socket paths are limited
        sock = os.path.join(sockdir, "qmp.sock")
        q = subprocess.Popen(cmd + ["-qmp", "unix:%s,server=on,wait=off" % sock], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            monitor = qmp.Qmp(sock, q)
            deadline = time.time() + after
            while q.poll() is None and time.time() < deadline:
                time.sleep(0.1)
            if q.poll() is not None:
                return q.returncode, False, None, None
            problems, registers = halt.prove_halt(monitor, halts)
            monitor.cmd("quit")
            try:
                q.wait(timeout=10)
            except subprocess.TimeoutExpired:
                q.kill()
            return None, True, registers, problems
        finally:
            if q.poll() is None:
                q.kill()
                q.wait()
            shutil.rmtree(sockdir, ignore_errors=True)

    def halts(self, name, base):
        """Addresses of the HLTs in the wrapper's function NAME, for the
        image (or its moved copy) at BASE."""
        return [base + a for a in halt.halt_instructions(self.a.wrapper, name)]

    def copy_target(self, place, image=None):
        """Where the 64-bit entry moves an image placed at PLACE (T)."""
        return copy_target(open(image or self.a.image, "rb").read(0x1000), place)

    def symbol(self, name):
        """Offset of a symbol of the real image's wrapper (linked at L = 0)."""
        nm = subprocess.run(["nm", self.a.wrapper], capture_output=True, text=True, check=True).stdout
        m = re.search(r"^([0-9a-f]+) \S %s$" % re.escape(name), nm, re.M)
        check(m, "%s not in the wrapper's link map" % name)
        return int(m.group(1), 16)

    def passed(self, boot, what=""):
        if boot.status != PASS_STATUS:
            sys.stderr.write(boot.text[-3000:])
        check(boot.status == PASS_STATUS, "%s: exit status %s (timed out: %s)" % (what, boot.status, boot.timed_out))
        check(boot.num("probe_pass") == 1 and boot.num("reloc_consistent") == 1, what + ": probe failed")
        check(boot.keys.get("header_magic") == "HdrS", what + ": page header")
        return boot

    def placement(self, boot, limit=None, reserved=()):
        """The kernel proper lies 2 MiB aligned, inside its windows, clear of
        everything the loader handed over and of the option ranges."""
        phys, virt = boot.num("phys_base"), boot.num("virt_base")
        check(phys % (2 * MiB) == 0 and phys >= 16 * MiB, "physical base 0x%x" % phys)
        check(virt % (2 * MiB) == 0, "virtual base 0x%x" % virt)
        check(KERNEL_WINDOW_START <= virt and virt + self.needed <= KERNEL_WINDOW_END,
              "virtual base 0x%x outside the window" % virt)
        if limit:
            check(phys + self.needed <= limit, "0x%x beyond the limit 0x%x" % (phys, limit))
        ranges = [(s, n, w) for (w, s, n) in boot.keep] + [(s, n, "option") for (s, n) in reserved]
        for s, n, what in ranges:
            check(not (s < phys + self.needed and phys < s + n),
                  "kernel [0x%x, +0x%x) overlaps %s at 0x%x" % (phys, self.needed, what, s))
        usable = [boot.keys["memory_range_%d" % i].split(",") for i in range(boot.num("memory_range_count"))]
        inside = any(int(t) == 1 and int(b, 16) <= phys and phys + self.needed <= int(b, 16) + int(l, 16)
                     for b, l, t in usable)
        check(inside, "kernel at 0x%x outside usable memory" % phys)
        return phys, virt

    def initrd(self, size=0x5000, seed=7):
        p = self.path("initrd-%d.bin" % size)
        data = random.Random(seed).randbytes(size)
        open(p, "wb").write(data)
        return p, zlib.crc32(data)

    def bad_elf_image(self):
        data = bytearray(open(self.a.image, "rb").read())
        sectors = data[0x1f1] or 4
        payload = (sectors + 1) * 512 + struct.unpack_from("<I", data, 0x248)[0]
        at = data.find(b"\x7fELF", payload, payload + 64)
        check(at > 0, "ELF magic not found among the first literals of the payload")
        data[at + 1] = ord("X")
        p = self.path("bootimage-bad-elf")
        open(p, "wb").write(data)
        return p


# --- scenarios ---------------------------------------------------------------
def entry_minimal(r, entry):
    b = r.passed(r.boot("entry=%d" % entry, "quiet"), "minimal")
    r.placement(b)
    check(b.keys["cmdline"] == "quiet", "command line")
    check(b.num("load_flag_bits") & 2, "randomised flag not set")
    check(b.num("initrd_size") == 0 and b.num("boot_data_count") == 0, "nothing else handed over")
    check(0xe0000 <= b.num("acpi_root_address") < 0x100000, "ACPI root pointer not found")
    check(b.num("idt_limit") == 0 and b.num("idt_base") == 0, "vector table not torn down")
    check(b.num("rflags_if") == 0, "interrupts on")


def entry_initrd_long_cmdline(r, entry):
    path, crc = r.initrd(0x23457)
    cmdline = "quiet " + " ".join("opt%d=%s" % (i, "v" * (i % 13)) for i in range(150))
    cmdline = cmdline[:2000]
    b = r.passed(r.boot("entry=%d split=1" % entry, cmdline, initrd=path), "initrd")
    check(b.keys["cmdline"] == cmdline, "command line not handed on intact")
    check(b.num("initrd_size") == 0x23457 and b.num("initrd_crc32") == crc, "initrd")
    check(b.num("memory_range_count") == 8, "split map: %d ranges" % b.num("memory_range_count"))
    r.placement(b)


def entry_nodes(r, entry):
    b = r.passed(r.boot("entry=%d nodes=1 place=0x1234000" % entry, "quiet"), "nodes")
    check(b.num("boot_data_count") == 3, "three nodes")
    check([b.keys["boot_data_%d" % i] for i in range(3)] == ["0x3,0x100", "0x80000000,0x18", "0x5,0x80"],
          "node list")
    r.placement(b)


def entry_stale(r, entry):
    b = r.passed(r.boot("entry=%d stale=1 nodes=1" % entry, "quiet"), "stale")
    # The junk at the ACPI root address is gone: the image found the real one.
    check(0xe0000 <= b.num("acpi_root_address") < 0x100000, "stale ACPI root address kept")
    check(b.num("secure_boot_state") == 0 and b.num("boot_data_count") == 3, "kept fields")
    r.placement(b)


def entry_efi(r, entry):
    b = r.passed(r.boot("entry=%d efi=1" % entry, "quiet", memory="1G"), "EL64")
    check(b.keys["firmware_kind_tag"] == "EL64", "firmware tag")
    check(b.num("acpi_root_address") == b.num("mbloader_acpi"), "ACPI root not from the system table")
    lo, hi = (int(x, 16) for x in b.keys["mbloader_efi_window"].split(","))
    phys, _ = r.placement(b)
    check(lo <= phys and phys + r.needed <= hi, "kernel 0x%x outside the firmware map's memory" % phys)


def entry_efi_stale(r, entry):
    # A stale page with a firmware block: the block and the other kept
    # fields reach the kernel proper, the junk everywhere else is gone.
    path, crc = r.initrd(0x3000, seed=5)
    b = r.passed(r.boot("entry=%d efi=1 stale=1" % entry, "quiet", memory="1G", initrd=path), "EL64 stale")
    check(b.keys["firmware_kind_tag"] == "EL64", "firmware tag")
    at, size = (int(x, 16) for x in b.keys["mbloader_efi_map"].split(","))
    check(b.num("firmware_memory_map") == at and b.num("firmware_memory_map_size") == size,
          "firmware map 0x%x,0x%x, handed over 0x%x,0x%x"
          % (b.num("firmware_memory_map"), b.num("firmware_memory_map_size"), at, size))
    check(b.num("firmware_descriptor_size") == 48 and b.num("firmware_memory_count") == size // 48,
          "firmware map descriptors")
    check(b.num("acpi_root_address") == b.num("mbloader_acpi"), "ACPI root not from the system table")
    check(b.num("extended_memory_kib") == 0x5a5a5a5a, "a kept stale field changed")
    # Unkept: the initrd's high halves, handed over stale, read 0.
    check(b.num("initrd_size") == 0x3000 and b.num("initrd_address") < 4 * GiB and b.num("initrd_crc32") == crc,
          "initrd 0x%x,0x%x" % (b.num("initrd_address"), b.num("initrd_size")))
    lo, hi = (int(x, 16) for x in b.keys["mbloader_efi_window"].split(","))
    phys, _ = r.placement(b)
    check(lo <= phys and phys + r.needed <= hi, "kernel 0x%x outside the firmware map's memory" % phys)


def above_4g(r, entry):
    # Only memory above 4 GiB offered: the unpacking runs on demand-mapped pages.
    b = r.passed(r.boot("entry=%d efi=1 efiwin=0x140000000" % entry, "quiet", memory="8G"), "above 4G")
    phys, _ = r.placement(b)
    check(phys >= 0x140000000, "kernel below 5 GiB: 0x%x" % phys)


def la57(r, entry, levels, cmdline, want, lowpattern=False):
    opts = "entry=%d levels=%d" % (entry, levels) + (" lowpattern=1" if lowpattern else "")
    b = r.passed(r.boot(opts, cmdline, cpu="max"), "paging depth")
    check(b.num("cr4_la57") == want, "CR4.LA57 %d, wanted %d" % (b.num("cr4_la57"), want))
    if lowpattern:
        pattern = bytes((i * 7 + 3) & 0xff for i in range(0xf000))
        check(b.num("initrd_crc32") == zlib.crc32(pattern), "low memory changed by the borrowing")
    r.placement(b)


def nokaslr(r, place, want):
    b = r.passed(r.boot("entry=32 place=%#x" % place, "nokaslr"), "nokaslr")
    check(b.num("phys_base") == want, "physical base 0x%x, wanted 0x%x" % (b.num("phys_base"), want))
    check(b.num("virt_base") == KERNEL_WINDOW_START, "virtual base moved")
    check(not b.num("load_flag_bits") & 2, "randomised flag set")


def randomised(r, runs=8):
    path, crc = r.initrd(0x40000, seed=3)
    reserved = [(0x30000000, 64 * MiB), (0x50000000, 32 * MiB)]
    cmdline = "quiet memmap=64M$0x30000000 memmap=32M!0x50000000 mem=6G"
    seen_phys, seen_virt, slots = [], [], []
    for i in range(runs):
        entry = 32 if i % 2 else 64
        b = r.passed(r.boot("entry=%d nodes=1" % entry, cmdline, memory="8G", initrd=path), "run %d" % i)
        check(b.num("initrd_crc32") == crc, "initrd")
        phys, virt = r.placement(b, limit=6 * GiB, reserved=reserved)
        seen_phys.append(phys)
        seen_virt.append(virt)
        # Counted from 512 MiB (the draw's lowest start is never above it;
        # the image at 16 MiB lies below) to the limit, less what the
        # loader's ranges and the options keep.
        usable = [(int(s, 16), int(n, 16)) for s, n, t in
                  (b.keys["memory_range_%d" % k].split(",") for k in range(b.num("memory_range_count")))
                  if int(t) == 1]
        slots.append(spread.slots_in(usable, r.needed, low=512 * MiB, high=6 * GiB,
                                     avoid=[(s, n) for _, s, n in b.keep] + reserved))
    # Eight boots must show at least five distinct physical bases and five
    # distinct virtual bases, so four or fewer slots fail every time. A
    # correct randomiser shows four or fewer by chance S(8,4) N^4 / N^8 ~
    # 1701 / N^4: 7e-11 for the ~2,200 physical slots counted here (8 MiB
    # kernel), 2.7e-8 for the (0x3f000000 - 8 MiB) / 2 MiB + 1 = 501
    # virtual ones (spread.py works it out exactly).
    virtual_slots = (0x3f000000 - r.needed) // (2 * MiB) + 1
    for values, n, what in ((seen_phys, min(slots), "physical base"), (seen_virt, virtual_slots, "virtual base")):
        problem = spread.distinct_problem(values, 5, n, what)
        check(problem is None, problem)


def no_long_mode(r):
    place = 0x1000000
    b = r.boot("entry=32 silent=1 place=%#x" % place, "earlyprintk=serial", cpu="qemu64,-lm", halt_after=6,
               halts=r.halts("cpu_unsupported_halt", place))
    check(b.timed_out, "a processor without long mode did not halt (status %s)" % b.status)
    check(b.text == "", "output on a silent halt: %r" % b.text[:200])
    # Halted for good at the image's own halt, in the flat code segment.
    check(not b.halt_problems, "; ".join(b.halt_problems or []))
    check(b.registers.get("CS.base") == 0, "code segment not flat")


def tail_pattern(n):
    """The bytes mbloader's tailpattern=N writes."""
    out = bytearray(n)
    x = 0x2545f491
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = x >> 24
    return bytes(out)


def tail_intact(r, image, entry, place, cmdline, size=4 * MiB, junk=False):
    """A loader keeps [O, O + extraction_footprint) free and puts the initrd
    right behind it: nothing the image or the kernel proper writes reaches it.
    junk: the free area holds old bytes (as it may on any machine)."""
    opts = "entry=%d place=%#x tailpattern=%#x" % (entry, place, size) + (" junk=1" if junk else "")
    b = r.passed(r.boot(opts, cmdline, image=image), "tail pattern")
    check(b.num("initrd_size") == size, "initrd not the tail pattern")
    check(b.num("initrd_crc32") == zlib.crc32(tail_pattern(size)),
          "the area behind the footprint at 0x%x changed" % b.num("initrd_address"))
    return b


def large_bss_nokaslr(r):
    # The kernel proper at the output address clears 32 MiB of its own
    # uninitialised data before it reads the initrd.
    b = tail_intact(r, r.a.large_image, 32, 0x1000000, "nokaslr")
    check(b.num("phys_base") == 0x1000000, "physical base 0x%x" % b.num("phys_base"))
    check(b.num("large_bss_size") == 0x2000000, "not the large-memory probe")


def aligned_tail(r, entry):
    # L already aligned: O = L, so the head's tables and the moved image end
    # at L + extraction_footprint, below the pattern. Old bytes lie all over
    # that area, the moved copy's uninitialised data among them: the copy
    # must clear all of it (stale state there stops the boot, reports NMIs
    # or turns the randomisation off).
    b = tail_intact(r, r.a.image, entry, 0x2000000, "earlyprintk=serial quiet", junk=True)
    check("Spurious early NMIs" not in b.text and "KASLR disabled" not in b.text,
          "stale state in the moved copy: %r" % b.text[:300])
    check(b.num("load_flag_bits") & 2, "randomised flag not set")
    r.placement(b)


def bad_elf(r):
    image = r.bad_elf_image()
    place = 0x1000000
    b = r.boot("entry=64 silent=1 place=%#x" % place, "earlyprintk=serial", image=image, halt_after=8,
               halts=r.halts("fatal_halt", r.copy_target(place, image)))
    check(b.timed_out, "the fatal halt returned (status %s)" % b.status)
    want = "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted"
    check(b.text == want, "serial output %r" % b.text[:300])
    # In the moved copy's own fatal halt, interrupts off.
    check(not b.halt_problems, "; ".join(b.halt_problems or []))


def noise(r, entry, place=0x1000000):
    # The move to T overlaps all that lies behind the payload, from here and
    # from 1 MiB (the real-mode road): its own code must lie below the payload.
    header = open(r.a.noise_image, "rb").read(0x1000)
    payload_end = sum(struct.unpack_from("<II", header, 0x248))
    for at in (place, 0x100000):
        reach = copy_target(header, at) - at
        check(reach < payload_end, "from 0x%x T - L = 0x%x does not reach behind the payload (0x%x): noise too "
              "small" % (at, reach, payload_end))
    # QEMU puts the module where the extraction area goes: stage it high.
    b = r.passed(r.boot("entry=%d place=%#x stage=0x10000000" % (entry, place), "quiet", image=r.a.noise_image,
                        timeout=30),
                 "noise")
    data = open(r.a.noise_data, "rb").read()
    check(b.num("noise_size") == len(data) and b.num("noise_crc32") == zlib.crc32(data),
          "the noise arrived changed")


# Pages that put T a little above an image off a page boundary (T - L below
# the end of the move's code): (L's distance below a page, load_alignment,
# extraction_footprint beyond image_extent, negative when below it). T itself
# stays on the page, so the copy's tables are aligned and the randomised
# output lies away from it.
CLOSE_MOVES = [
    (0x100, 0x1000, 0),  # the temporary page of the 32-bit firmware road
    (0x290, 0x1000, 0),
    (8, 1, 8),
    (3, 1, 3),  # not a whole word
    (0x40, 0x1000, -0x1000),  # a footprint below the image: T = O, no borrow
]


def move_close(r, entry, page=0x2000000):
    extent = r.symbol("image_extent")
    header = open(r.a.image, "rb").read(0x1000)
    payload_at, = struct.unpack_from("<I", header, 0x248)
    for below, align, beyond in CLOSE_MOVES:
        place = page - below
        what = "L = 0x%x, load_alignment 0x%x, footprint image_extent %+#x" % (place, align, beyond)
        target = max((place + align - 1) & ~(align - 1), 16 * MiB) + max(beyond, 0)
        check(target == page and 0 < target - place < payload_at, what + ": T = 0x%x not close above L" % target)
        b = r.passed(r.boot("entry=%d place=%#x align=%#x footprint=%#x" % (entry, place, align, extent + beyond),
                            "quiet"), what)
        r.placement(b)


# Pages whose load_alignment is no power of two, with L a little above
# 16 MiB + the footprint's surplus: rounded by masks, 0 gives O = 16 MiB and
# the others wrap in 32 bits (or, in 64 bits, land beyond 4 GiB), so T would
# lie below L, close enough for the downward move to overwrite its own
# source. Such an alignment rounds nothing: O = L.
# (load_alignment, T - L with O = 16 MiB (the footprint is chosen for it,
# None: the image's), L (with None before it: L above 16 MiB + the image's
# surplus, which moves with the image's size), command line, the fatal
# message or None for a pass)
MISALIGNED = "Destination physical address inappropriately aligned"
UNALIGNING_PAGES = [
    (0, None, 0x1000, "quiet", None),
    (0, None, 0x1000, "nokaslr", MISALIGNED),
    (0, -0x1000, 0x4000000, "nokaslr", None),
    (0xffffffff, None, 0x26000, "quiet", None),
    (0xfffff001, -0x8000, 0x4000000, "nokaslr", None),
    (0xfffff001, -0x8000, 0x4001000, "nokaslr", MISALIGNED),
]


def alignment_no_power_of_two(r, entry):
    extent = r.symbol("image_extent")
    content = r.symbol("_bss")
    surplus = r.copy_target(0x2000000) - 0x2000000  # the image's own page: O = 0x2000000
    for align, below, place, cmdline, fatal in UNALIGNING_PAGES:
        if below is None:
            beyond = surplus
            place += 16 * MiB + surplus
        else:
            beyond = place + below - 16 * MiB
        what = "L = 0x%x, load_alignment 0x%x, footprint image_extent + 0x%x, %s" % (place, align, beyond, cmdline)
        check(-content < 16 * MiB + beyond - place < 0, what + ": the rounded T does not overlap L")
        opts = "entry=%d place=%#x align=%#x footprint=%#x" % (entry, place, align, extent + beyond)
        if fatal is None:
            b = r.passed(r.boot(opts, cmdline), what)
            phys, _ = r.placement(b)
            check(cmdline != "nokaslr" or phys == place, what + ": physical base 0x%x, not L" % phys)
            continue
        b = r.boot("silent=1 " + opts, "earlyprintk=serial " + cmdline, halt_after=8,
                   halts=r.halts("fatal_halt", place + beyond))
        check(b.timed_out, what + ": the fatal halt returned (status %s)" % b.status)
        want = "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n\r\n\r\n%s\r\n\r\n -- System halted" % fatal
        check(b.text == want, what + ": serial output %r" % b.text[:300])
        check(not b.halt_problems, what + ": " + "; ".join(b.halt_problems or []))
    if entry == 32:
        # Footprints that put the copy beyond 4 GiB, outside the first map:
        # in 32 bits T would wrap below L (0xffffffff), or T stays below
        # 4 GiB and only the copy's end wraps (4 GiB - L + 0x100). The head
        # stops at once, silently.
        place = 0x4000000
        for footprint, t_wraps in ((0xffffffff, True), ((1 << 32) - place + 0x100, False)):
            what = "copy beyond 4 GiB (footprint %#x)" % footprint
            target = place + footprint - extent
            check((target >= 1 << 32) == t_wraps and target + extent > 1 << 32, what + ": T = 0x%x" % target)
            b = r.boot("entry=32 silent=1 place=%#x footprint=%#x" % (place, footprint), "earlyprintk=serial",
                       halt_after=6, halts=r.halts("cpu_unsupported_halt", place))
            check(b.timed_out, what + ": no halt (status %s)" % b.status)
            check(b.text == "", what + ": output %r" % b.text[:200])
            check(not b.halt_problems, what + ": " + "; ".join(b.halt_problems or []))


# (L, guest memory): the image high up; above 3 GiB the 32-bit entry's first
# map must reach it (3400 MiB all lie below the PCI hole).
HIGH_PLACES = [(0x40000000, "2G"), (0xc4000000, "3400M")]


def too_little_memory(r, entry):
    """A page whose extraction area ends where usable memory ends boots; one
    byte more, or far more, and the head halts for good, silently (no console
    before the move), before its tables or its boot stack go where there is
    no memory. The usable end is the one the first boot reports."""
    memory, output = "48M", 16 * MiB
    b = r.passed(r.boot("entry=%d" % entry, "quiet", memory=memory), "48 MiB")
    ranges = [tuple(int(x, 0) for x in v.split(","))
              for k, v in b.keys.items() if re.match(r"memory_range_\d+$", k)]
    end = next((base + size for base, size, kind in ranges if kind == 1 and base <= output < base + size), None)
    check(end, "no usable range holds 16 MiB: %s" % ranges)
    # That memory in two touching ranges, the upper one listed first.
    r.passed(r.boot("entry=%d split=1 reverse=1 footprint=%#x" % (entry, end - output), "quiet", memory=memory),
             "area ending with usable memory")
    for beyond in (1, 32 * MiB):
        what = "area 0x%x beyond usable memory" % beyond
        b = r.boot("entry=%d silent=1 footprint=%#x" % (entry, end - output + beyond), "earlyprintk=serial",
                   memory=memory, halt_after=6, halts=r.halts("cpu_unsupported_halt", output))
        check(b.timed_out, what + ": no halt (status %s)" % b.status)
        check(b.text == "", what + ": output %r" % b.text[:200])
        check(not b.halt_problems, what + ": " + "; ".join(b.halt_problems or []))


def placed_high(r, entry):
    for place, memory in HIGH_PLACES:
        b = r.passed(r.boot("entry=%d place=%#x" % (entry, place), "quiet", memory=memory), "high at %#x" % place)
        r.placement(b)


# Processors with and without the AMD memory-encryption leaves: the encrypted
# guest support stays dormant and the road boots as on any machine.
DORMANT_CPUS = {"epyc": "EPYC", "max": "max", "intel": "Icelake-Server"}


def dormant(r, entry, cpu):
    b = r.passed(r.boot("entry=%d" % entry, "quiet", cpu=cpu), "dormant on " + cpu)
    r.placement(b)
    check(b.num("idt_limit") == 0 and b.num("idt_base") == 0, "vector table not torn down")


SCENARIOS = {
    "entry32_minimal": lambda r: entry_minimal(r, 32),
    "entry64_minimal": lambda r: entry_minimal(r, 64),
    "entry32_initrd_cmdline": lambda r: entry_initrd_long_cmdline(r, 32),
    "entry64_initrd_cmdline": lambda r: entry_initrd_long_cmdline(r, 64),
    "entry32_nodes": lambda r: entry_nodes(r, 32),
    "entry64_nodes": lambda r: entry_nodes(r, 64),
    "entry32_stale": lambda r: entry_stale(r, 32),
    "entry64_stale": lambda r: entry_stale(r, 64),
    "entry32_efi": lambda r: entry_efi(r, 32),
    "entry64_efi": lambda r: entry_efi(r, 64),
    "entry32_efi_stale": lambda r: entry_efi_stale(r, 32),
    "entry64_efi_stale": lambda r: entry_efi_stale(r, 64),
    "entry32_above_4g": lambda r: above_4g(r, 32),
    "entry64_above_4g": lambda r: above_4g(r, 64),
    "entry32_too_little_memory": lambda r: too_little_memory(r, 32),
    "entry64_too_little_memory": lambda r: too_little_memory(r, 64),
    "entry32_high": lambda r: placed_high(r, 32),
    "entry64_high": lambda r: placed_high(r, 64),
    "entry32_noise": lambda r: noise(r, 32),
    "entry64_noise": lambda r: noise(r, 64),
    "entry32_move_close": lambda r: move_close(r, 32),
    "entry64_move_close": lambda r: move_close(r, 64),
    "entry32_alignment_no_power_of_two": lambda r: alignment_no_power_of_two(r, 32),
    "entry64_alignment_no_power_of_two": lambda r: alignment_no_power_of_two(r, 64),
    "la57_entry32_4_to_5": lambda r: la57(r, 32, 4, "quiet", 1, lowpattern=True),
    "la57_entry64_4_to_5": lambda r: la57(r, 64, 4, "quiet", 1),
    "la57_entry64_stays_5": lambda r: la57(r, 64, 5, "quiet", 1),
    "la57_entry64_5_to_4": lambda r: la57(r, 64, 5, "no5lvl", 0, lowpattern=True),
    "la57_entry32_no5lvl": lambda r: la57(r, 32, 4, "no5lvl", 0),
    "nokaslr_low": lambda r: nokaslr(r, 0x100000, 0x1000000),
    "nokaslr_unaligned": lambda r: nokaslr(r, 0x1234000, 0x1400000),
    "randomised_repeat": randomised,
    "no_long_mode": no_long_mode,
    "bad_elf_magic": bad_elf,
    "large_bss_nokaslr": large_bss_nokaslr,
    "entry32_aligned_tail": lambda r: aligned_tail(r, 32),
    "entry64_aligned_tail": lambda r: aligned_tail(r, 64),
}
for _name, _cpu in DORMANT_CPUS.items():
    for _entry in (32, 64):
        SCENARIOS["dormant_entry%d_%s" % (_entry, _name)] = \
            lambda r, e=_entry, c=_cpu: dormant(r, e, c)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS) + ["list"])
    for a in ("image", "large_image", "noise_image", "noise_data", "wrapper", "loader", "probe", "unpacked",
              "work"):
        p.add_argument("--" + a.replace("_", "-"), dest=a, required=False)
    args = p.parse_args()
    if args.scenario == "list":
        print("\n".join(sorted(SCENARIOS)))
        return 0
    args.work = os.path.join(args.work, args.scenario)  # scenarios run side by side
    try:
        SCENARIOS[args.scenario](Roads(args))
    except Failure as e:
        print("FAIL %s: %s" % (args.scenario, e))
        return 1
    print("PASS %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
