#!/usr/bin/env python3
"""Boots one case of a SeaBIOS matrix under QEMU and checks what reached COM1,
the boot parameters page and the text screen.

    bios_boot.py --cases FILE --case NAME --qemu QEMU --dir DIR --image bootimage
                 --page-report bios_page_report [--loader rmloader.elf]
                 [--probe probe_kernel.elf --unpacked payload_raw.bin]

Two kinds of boot:
- the real image (image "bootimage" or "truncated"): QEMU -kernel, or our
  real-mode test loader with the image as its module. The probe kernel
  reports on COM1; it runs without isa-debug-exit here, so it halts after
  "probe=done" and the page it was handed (at its RSI) and the text memory
  are dumped over QMP and read with bios_page_report;
- the stand-in 32-bit entry (image "handover"): it reports registers, page
  fields and the screen itself and leaves through isa-debug-exit (status 33).

Patterns: expect/reject over COM1 lines, page over the page report, screen
over the text rows. A case that halts (CPU or signature refused) is judged by
COM1, a live dump of the screen and the vCPU proven halted in the setup's halt
function. Every boot runs under the case's timeout.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import halt  # noqa: E402
from kernel_span import kernel_span  # noqa: E402
import qmp  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--qemu", required=True)
ap.add_argument("--dir", required=True, help="folder with the stand-in images and the disks")
ap.add_argument("--image", required=True, help="the real bootimage")
ap.add_argument("--page-report", required=True, help="bios_page_report host program")
ap.add_argument("--loader", help="our real-mode test loader (multiboot)")
ap.add_argument("--setup-elf", help="setup.elf, for the end of the setup image (SETUP_END in cases) "
                "and the halts")
ap.add_argument("--probe", help="the probe kernel's ELF, for the span it occupies (clear_of in cases)")
ap.add_argument("--unpacked", help="the unpacked payload, for the same span")
ap.add_argument("--noise-image", help="the image around the probe with incompressible data (image \"noise\")")
ap.add_argument("--noise-data", help="those incompressible bytes (NOISE_DATA in cases)")
ap.add_argument("--large-image", help="the image around the probe with 32 MiB of uninitialised data "
                "(image \"large_bss\"; LARGE_IMAGE in cases)")
ap.add_argument("--cases", required=True)
ap.add_argument("--case", required=True)
args = ap.parse_args()

CASES = {}


def case(name, image="bootimage", qemu=(), cmdline=None, loader_options=None, keys=(), expect=(),
         reject=(), page=(), ranges=(), screen=(), screen_reject=(), halts=False, timeout=40,
         bss_clean=False, no_invalid_opcode=False, clear_of=()):
    """keys: stages of (trigger text, [QMP key codes]); a stage is typed once its
    trigger has appeared on COM1 as often as it is the trigger of this and of
    earlier stages (or, for a first appearance, on the screen). A trigger
    appearing on COM1 more often than the stages answer it fails the case at
    once.
    ranges: (key, low, high): the page line key=value has low <= value < high.
    bss_clean: after the hand-over, no 32-bit word of the setup's
    uninitialised data (at rmloader_setup_segment) still holds the junk word
    our real-mode test loader fills it with.
    no_invalid_opcode: QEMU logs every exception; the boot must raise no #UD,
    which TDCALL and VMGEXIT raise on a guest that is neither kind.
    clear_of: (start, size) ranges the kernel proper, from its reported
    phys_base over the span it needs, must not overlap.
    halts: the function of setup.elf whose HLT the boot must end in for good
    (the setup keeps interrupts on, so they may be on there)."""
    CASES[name] = dict(image=image, qemu=list(qemu), cmdline=cmdline, loader_options=loader_options,
                       keys=list(keys), expect=list(expect), reject=list(reject), page=list(page),
                       ranges=list(ranges), screen=list(screen), screen_reject=list(screen_reject), halts=halts,
                       timeout=timeout, bss_clean=bss_clean, no_invalid_opcode=no_invalid_opcode,
                       clear_of=list(clear_of))


SETUP_JUNK = 0x4b4e554a
SETUP_BASE = 0x10000  # where QEMU -kernel puts the real-mode part
setup_symbols = {}
if args.setup_elf:
    nm = subprocess.run(["nm", args.setup_elf], capture_output=True, text=True, check=True).stdout
    for name in ("setup_image_end", "__bss_start"):
        setup_symbols[name] = int(re.search(r"^([0-9a-f]+) \S %s$" % name, nm, re.M).group(1), 16)
setup_end = setup_symbols.get("setup_image_end")
exec(open(args.cases).read(), {"case": case, "SETUP_END": setup_end, "NOISE_DATA": args.noise_data,
                               "LARGE_IMAGE": args.large_image})
c = CASES[args.case]
stub = c["image"] == "handover"


def probe_kernel_span():
    if not (args.probe and args.unpacked):
        raise SystemExit("case needs --probe and --unpacked")
    return kernel_span(args.probe, args.unpacked)


class Qmp(qmp.Qmp):
    def raw_screen(self, tmp):
        """80x50 rows of the colour text window, for boots that never hand over."""
        path = os.path.join(tmp, "live.bin")
        try:
            if not self.save(0xB8000, 8000, path):
                return []
        except OSError:  # QEMU has just ended (a reset): judged below
            return []
        data = open(path, "rb").read()
        rows = []
        for y in range(50):
            row = bytes(data[(y * 80 + x) * 2] for x in range(80)).decode("latin-1")
            rows.append("".join(ch if " " <= ch < "\x7f" else " " for ch in row).rstrip())
        return rows


def image_path(tmp):
    if c["image"] == "handover":
        return os.path.join(args.dir, "handover.img")
    other = {"noise": (args.noise_image, "--noise-image"), "large_bss": (args.large_image, "--large-image")}
    if c["image"] in other:
        path, option = other[c["image"]]
        if not path:
            raise SystemExit("case needs " + option)
        return path
    if c["image"] == "truncated":
        # The real image with a real-mode part shorter than the setup: the
        # signature word at the end of its data is not loaded.
        data = bytearray(open(args.image, "rb").read())
        data[0x1F1] = 0x1F
        path = os.path.join(tmp, "bootimage-truncated")
        open(path, "wb").write(data)
        return path
    return args.image


def lines_of(text):
    return text.replace("\r", "").split("\n")


with tempfile.TemporaryDirectory() as tmp:
    serial = os.path.join(tmp, "serial.txt")
    sock = os.path.join(tmp, "qmp.sock")
    image = image_path(tmp)
    cmd = [args.qemu, "-machine", "pc", "-accel", "tcg", "-m", "128", "-display", "none", "-no-reboot",
           "-serial", "file:" + serial, "-qmp", "unix:%s,server=on,wait=off" % sock]
    if stub:
        cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if c["loader_options"] is not None:
        if not args.loader:
            raise SystemExit("case needs --loader")
        cmd += ["-kernel", args.loader, "-initrd", image,
                "-append", "%s -- %s" % (c["loader_options"], c["cmdline"] or "")]
    else:
        cmd += ["-kernel", image]
        if c["cmdline"] is not None:
            cmd += ["-append", c["cmdline"]]
    cmd += [a.replace("@DIR@", args.dir) for a in c["qemu"]]
    exceptions = os.path.join(tmp, "exceptions.log")
    if c["no_invalid_opcode"]:
        cmd += ["-d", "int", "-D", exceptions]
    q = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    monitor = Qmp(sock, q)
    stages = list(c["keys"])
    triggers = {t for t, _ in stages}
    seen = {}
    deadline = time.time() + c["timeout"]
    live_rows, dumped, timed_out, asked_again, junk_left, halt_problems = [], False, False, None, None, None
    page_path, text_path = os.path.join(tmp, "page.bin"), os.path.join(tmp, "text.bin")
    while q.poll() is None:
        if time.time() > deadline:
            timed_out = True
            break
        time.sleep(0.1)
        text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
        if stages:
            trigger, keys = stages[0]
            need = seen.get(trigger, 0) + 1
            if text.count(trigger) >= need or (need == 1 and any(trigger in r for r in monitor.raw_screen(tmp))):
                time.sleep(0.3)  # past the menu's discarding of pending keys
                for k in keys:
                    monitor.cmd("send-key", keys=[{"type": "qcode", "data": k}])
                    time.sleep(0.1)
                seen[trigger] = need
                stages.pop(0)
        # A prompt of the script appearing more often than the script has
        # answered it (and is about to) waits for keys that never come.
        pending = stages[0][0] if stages else None
        asked_again = next((t for t in triggers if text.count(t) > seen.get(t, 0) + (t == pending)), None)
        if asked_again:
            break
        if c["halts"]:
            live_rows = monitor.raw_screen(tmp)
            if c["screen"] and all(any(re.search(p, r) for r in live_rows) for p in c["screen"]):
                time.sleep(0.5)
                live_rows = monitor.raw_screen(tmp)
                break
        elif not stub and ("probe=done" in text or "rmloader_error=" in text):
            rsi = re.search(r"^rsi=(0x[0-9a-f]+)$", text, re.M)
            if rsi and int(rsi.group(1), 16):
                dumped = monitor.save(int(rsi.group(1), 16), 4096, page_path) and monitor.save(0xB0000, 0x10000, text_path)
            seg = re.search(r"^rmloader_setup_segment=(0x[0-9a-f]+)$", text, re.M)
            if c["bss_clean"] and seg:
                start = int(seg.group(1), 16) * 16 + setup_symbols["__bss_start"]
                end = int(seg.group(1), 16) * 16 + setup_symbols["setup_image_end"]
                bss_path = os.path.join(tmp, "setup_bss.bin")
                if monitor.save(start, end - start, bss_path):
                    data = open(bss_path, "rb").read()
                    junk_left = [start + i for i in range(0, len(data) - 3, 4)
                                 if int.from_bytes(data[i:i + 4], "little") == SETUP_JUNK]
            break
    if c["halts"] and q.poll() is None:
        if not args.setup_elf:
            raise SystemExit("case needs --setup-elf")
        halts = [SETUP_BASE + a for a in halt.halt_instructions(args.setup_elf, c["halts"], "i8086")]
        halt_problems, _ = halt.prove_halt(monitor, halts, interrupts_off=False)
    if q.poll() is None:
        monitor.cmd("quit")
        try:
            q.wait(timeout=10)
        except subprocess.TimeoutExpired:
            q.kill()
    rc = q.wait()
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    lines = lines_of(text)
    failures = []
    if timed_out and not c["halts"]:
        failures.append("no hand-over within %d s" % c["timeout"])
    if asked_again:
        failures.append("asked again beyond the scripted keys: %r" % asked_again)
    if c["bss_clean"]:
        if junk_left is None:
            failures.append("the setup's uninitialised data was not read")
        elif junk_left:
            failures.append("%d words of the setup's uninitialised data not cleared, first at 0x%x"
                            % (len(junk_left), junk_left[0]))
    page_lines = []
    if c["halts"]:
        if "stub=entered" in text or "probe=start" in text:
            failures.append("the setup handed over although it should have halted")
        if halt_problems is None:
            failures.append("the guest ended before its halt was proven")
        failures += halt_problems or []
        rows = live_rows
    elif stub:
        if rc != 33:
            failures.append("QEMU exit status %d, expected 33 (stub done)" % rc)
        page_lines = lines
        rows = [l[len("screen="):] for l in lines if l.startswith("screen=")]
    else:
        for want in ("probe=done", "probe_pass=1", "reloc_consistent=1", "header_magic=HdrS"):
            if want not in lines:
                failures.append("probe kernel did not report %s" % want)
        if dumped:
            r = subprocess.run([args.page_report, page_path, text_path], capture_output=True, text=True)
            if r.returncode:
                failures.append("bios_page_report: " + r.stderr)
            page_lines = r.stdout.split("\n")
        else:
            failures.append("no page dumped")
        rows = [l[len("screen="):] for l in page_lines if l.startswith("screen=")]
        # The page we read is the one the probe reported on.
        probe = dict(l.split("=", 1) for l in lines if "=" in l)
        dump = dict(l.split("=", 1) for l in page_lines if "=" in l)
        for key in ("memory_range_count", "text_columns", "text_rows", "extended_memory_kib"):
            if key in probe and key in dump and int(probe[key], 0) != int(dump[key], 16):
                failures.append("%s: probe %s, page dump %s" % (key, probe[key], dump[key]))
    for p in c["expect"]:
        if not any(re.search(p, l) for l in lines):
            failures.append("no serial line matches %r" % p)
    for p in c["reject"]:
        if any(re.search(p, l) for l in lines):
            failures.append("a serial line matches %r" % p)
    for p in c["page"]:
        if not any(re.search(p, l) for l in page_lines):
            failures.append("no page line matches %r" % p)
    page_values = dict(l.split("=", 1) for l in page_lines if "=" in l)
    for key, low, high in c["ranges"]:
        v = page_values.get(key)
        if v is None or not low <= int(v, 0) < high:
            failures.append("%s=%s, expected in [0x%x, 0x%x)" % (key, v, low, high))
    for p in c["screen"]:
        if not any(re.search(p, r) for r in rows):
            failures.append("no screen row matches %r" % p)
    for p in c["screen_reject"]:
        if any(re.search(p, r) for r in rows):
            failures.append("a screen row matches %r" % p)
    if c["clear_of"]:
        phys = re.search(r"^phys_base=(0x[0-9a-f]+)$", text, re.M)
        if not phys:
            failures.append("no phys_base reported")
        else:
            start, span = int(phys.group(1), 16), probe_kernel_span()
            for s, n in c["clear_of"]:
                if s < start + span and start < s + n:
                    failures.append("kernel [0x%x, +0x%x) overlaps [0x%x, +0x%x)" % (start, span, s, n))
    if stages:
        failures.append("keys never typed: waiting for %r" % (stages[0][0],))
    if c["no_invalid_opcode"]:
        if not os.path.exists(exceptions):
            failures.append("QEMU wrote no exception log")
        else:
            invalid = [l.strip() for l in open(exceptions, errors="replace") if re.search(r"\bv=06\b", l)]
            if invalid:
                failures.append("%d invalid-opcode exception(s), the first: %s" % (len(invalid), invalid[0]))
    if failures:
        print("\n".join(failures))
        print("--- command ---\n" + " ".join(cmd))
        print("--- serial ---\n" + text)
        print("--- page ---\n" + "\n".join(l for l in page_lines if not l.startswith("screen=")))
        print("--- screen ---\n" + "\n".join(rows))
        print("--- qemu ---\n" + q.stdout.read().decode(errors="replace"))
        sys.exit(1)
    print("pass")
