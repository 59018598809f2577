#!/usr/bin/env python3
"""Boots bootimage under QEMU with 64-bit OVMF through one road of the
firmware stub and checks what the probe kernel reported on COM1.

Roads: "fat_default" (\\EFI\\BOOT\\BOOTX64.EFI), "fat_shell" (startup.nsh in
the firmware's shell), "kernel" (QEMU -kernel), "handover" (our chain-loader
calls the 64-bit handover entry); on 32-bit OVMF "compat32" and "handover32"
(our IA32 chain-loader, from startup.nsh, calls the .compat entry or the
32-bit handover entry). Each boot gets its own FAT image and its own copy of
the variable store. Cases live in efi_cases.py."""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The cases' shared checks (spread.py) lie beside the other roads' helpers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))

ap = argparse.ArgumentParser()
ap.add_argument("--qemu", required=True)
ap.add_argument("--ovmf-code", required=True)
ap.add_argument("--ovmf-vars", required=True)
ap.add_argument("--ovmf32-code", required=True)
ap.add_argument("--ovmf32-vars", required=True)
ap.add_argument("--image", required=True)
ap.add_argument("--chainload", required=True)
ap.add_argument("--chainload32", required=True)
ap.add_argument("--swtpm", required=True)
ap.add_argument("--mkfs-fat", required=True)
ap.add_argument("--mcopy", required=True)
ap.add_argument("--cases", required=True)
ap.add_argument("--case", required=True)
ap.add_argument("--keep", help="folder to keep the serial logs in")
ap.add_argument("--noise-image", help="the image around the probe with incompressible data (noise_image in cases)")
ap.add_argument("--noise-data", help="those incompressible bytes (noise_data in cases)")
ap.add_argument("--oversized-image", help="the image around the probe that needs 512 MiB (oversized_image in cases)")
args = ap.parse_args()
# mmd comes with mcopy (one package, one folder).
MMD = os.path.join(os.path.dirname(args.mcopy), "mmd")

CASES = {}


def case(name, road, cmdline="", memory="512M", cpu="qemu64", boots=1, check=None, timeout=90,
         qemu_args=(), firmware=None, image=None, initrd=None, files=(), tpm=False, ia32=False,
         no_invalid_opcode=False, loader_args="", returns=False):
    # firmware: (code, vars) files in place of the default pair; image: a
    # function of the temporary folder that makes the image to boot.
    # initrd: bytes for QEMU -initrd (road "kernel"); files: (path, bytes)
    # pairs put on the FAT drive beside the image; tpm: a TPM 2.0 (swtpm);
    # ia32: 32-bit OVMF (its own code and vars pair; implied by the 32-bit
    # chain-loader roads).
    # no_invalid_opcode: QEMU logs every exception; the boot must raise no
    # #UD, which TDCALL and VMGEXIT raise on a guest that is neither kind.
    # loader_args: "+..." options of the IA32 chain-loader. returns: the
    # entry is meant to come back to the shell, which then shuts the machine
    # down; the check gets the serial texts.
    CASES[name] = dict(road=road, cmdline=cmdline, memory=memory, cpu=cpu, boots=boots,
                       check=check, timeout=timeout, qemu_args=list(qemu_args),
                       firmware=firmware, image=image, initrd=initrd, files=files,
                       tpm=tpm, ia32=ia32 or road in CHAINLOAD32_MODES,
                       no_invalid_opcode=no_invalid_opcode, loader_args=loader_args,
                       returns=returns)


CHAINLOAD32_MODES = {"compat32": "compat", "handover32": "handover"}


class Report:
    """The probe's key=value lines, and the whole serial text."""

    def __init__(self, text):
        self.text = text
        self.keys = {}
        for line in text.splitlines():
            m = re.match(r"^([a-z0-9_]+)=(.*?)\r?$", line)
            if m and m.group(1) not in self.keys:
                self.keys[m.group(1)] = m.group(2)

    def __getitem__(self, key):
        if key not in self.keys:
            raise AssertionError(f"the probe did not report {key}")
        return self.keys[key]

    def num(self, key):
        return int(self[key], 0)

    def ranges(self):
        return [tuple(int(v, 0) for v in self[f"memory_range_{i}"].split(","))
                for i in range(self.num("memory_range_count"))]

    def nodes(self):
        return [tuple(int(v, 0) for v in self[f"boot_data_{i}"].split(","))
                for i in range(int(self.keys.get("boot_data_count", "0")))]


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def fat_image(path, files):
    run([args.mkfs_fat, "-C", path, "65536"])
    made = set()
    for dest, src in files:
        parts = dest.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                run([MMD, "-i", path, "::/" + d])
                made.add(d)
        run([args.mcopy, "-i", path, src, "::/" + dest.strip("/")])


def boot(c, tmp):
    code, store = c["firmware"] or ((args.ovmf32_code, args.ovmf32_vars) if c["ia32"]
                                    else (args.ovmf_code, args.ovmf_vars))
    image = c["image"](tmp) if c["image"] else args.image
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copyfile(store, vars_copy)
    serial = os.path.join(tmp, "serial.log")
    qemu = [args.qemu, "-machine", "q35", "-m", c["memory"], "-cpu", c["cpu"],
            "-display", "none", "-vga", "none", "-net", "none", "-no-reboot",
            "-serial", f"file:{serial}",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    qemu += c["qemu_args"]  # extra devices of the case
    exceptions = os.path.join(tmp, "exceptions.log")
    if c["no_invalid_opcode"]:
        qemu += ["-d", "int", "-D", exceptions]
    tpm = None
    if c["tpm"]:
        state = os.path.join(tmp, "tpm")
        os.mkdir(state)
        sock = os.path.join(state, "sock")
        tpm = subprocess.Popen([args.swtpm, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                                "--ctrl", f"type=unixio,path={sock}", "--terminate"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        qemu += ["-chardev", f"socket,id=chrtpm,path={sock}",
                 "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                 "-device", "tpm-tis,tpmdev=tpm0"]
    road = c["road"]
    if road == "kernel":
        qemu += ["-kernel", image, "-append", c["cmdline"]]
        if c["initrd"] is not None:
            initrd = os.path.join(tmp, "initrd.img")
            with open(initrd, "wb") as f:
                f.write(c["initrd"])
            qemu += ["-initrd", initrd]
    else:
        fat = os.path.join(tmp, "fat.img")
        if road == "fat_default":
            fat_image(fat, [("EFI/BOOT/BOOTX64.EFI", image)])
        else:
            script = os.path.join(tmp, "startup.nsh")
            files = [("startup.nsh", script), ("bootimage", image)]
            if road == "handover":
                program = "chainload.efi"
                files.append(("chainload.efi", args.chainload))
            elif road in CHAINLOAD32_MODES:
                program = f"chainload32.efi {CHAINLOAD32_MODES[road]} {c['loader_args']}"
                files.append(("chainload32.efi", args.chainload32))
            else:
                program = "bootimage"
            # Behind our IA32 chain-loader, or an entry meant to come back,
            # the shell shuts the machine down: a loader that gives up ends
            # the boot at once.
            lines = ["fs0:", f"{program} {c['cmdline']}"]
            if road in CHAINLOAD32_MODES or c["returns"]:
                lines.append("reset -s")
            with open(script, "w") as f:
                f.write("".join(line + "\r\n" for line in lines))
            for i, (dest, data) in enumerate(c["files"]):
                local = os.path.join(tmp, f"extra{i}")
                with open(local, "wb") as f:
                    f.write(data)
                files.append((dest, local))
            fat_image(fat, files)
        qemu += ["-drive", f"if=none,id=fat,format=raw,file={fat}",
                 "-device", "virtio-blk-pci,drive=fat"]
    try:
        p = subprocess.run(qemu, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=c["timeout"])
        status = p.returncode
    except subprocess.TimeoutExpired:
        status = None
    if tpm:
        tpm.kill()
        tpm.wait()
    text = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
    invalid = []
    if c["no_invalid_opcode"]:
        if not os.path.exists(exceptions):
            invalid = ["QEMU wrote no exception log"]
        else:
            invalid = [line.strip() for line in open(exceptions, errors="replace")
                       if re.search(r"\bv=06\b", line)]
    return status, text, invalid


def main():
    exec(open(args.cases).read(), {"case": case, "boot_image": args.image, "noise_image": args.noise_image,
                                   "noise_data": args.noise_data, "oversized_image": args.oversized_image,
                                   "__name__": "cases"})
    c = CASES[args.case]
    reports = []
    with tempfile.TemporaryDirectory() as top:
        def one(i):
            tmp = os.path.join(top, str(i))
            os.mkdir(tmp)
            return boot(c, tmp)
        with concurrent.futures.ThreadPoolExecutor(max_workers=c["boots"]) as pool:
            results = list(pool.map(one, range(c["boots"])))
    for i, (status, text, invalid) in enumerate(results):
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            with open(os.path.join(args.keep, f"{args.case}.{i}.log"), "w") as f:
                f.write(text)
        if invalid:
            sys.exit(f"boot {i}: {len(invalid)} invalid-opcode exception(s), the first: {invalid[0]}")
        if c["returns"]:
            # Back in the shell, which shuts down: status 0, no probe.
            if status != 0 or "probe=start" in text:
                tail = "\n".join(text.splitlines()[-40:])
                sys.exit(f"boot {i}: QEMU exit status {status} (want 0, no probe)\n"
                         f"--- serial tail ---\n{tail}")
            continue
        # 33: the probe's pass value through isa-debug-exit; 0 and 1 never pass.
        if status != 33:
            tail = "\n".join(text.splitlines()[-40:])
            sys.exit(f"boot {i}: QEMU exit status {status} (want 33)\n--- serial tail ---\n{tail}")
        r = Report(text)
        if r.keys.get("probe") is None or "probe=done" not in text:
            sys.exit(f"boot {i}: the probe did not finish")
        reports.append(r)
    if c["returns"]:
        try:
            c["check"]([result[1] for result in results])
        except AssertionError as e:
            sys.exit(f"{args.case}: {e}\n--- serial of boot 0 ---\n{results[0][1][-6000:]}")
        print(f"{args.case}: {len(results)} boot(s) passed")
        return
    try:
        for r in reports:
            common_checks(r, c)
        if c["check"]:
            c["check"](reports)
    except AssertionError as e:
        sys.exit(f"{args.case}: {e}\n--- serial of boot 0 ---\n{reports[0].text[-6000:]}")
    print(f"{args.case}: {len(reports)} boot(s) passed")


def common_checks(r, c):
    """What every firmware-road boot must show."""
    assert r["reloc_consistent"] == "1", "relocated fields disagree"
    phys = r.num("phys_base")
    assert phys % 0x200000 == 0 and phys >= 0x1000000, f"phys_base {phys:#x}"
    assert r["firmware_kind_tag"] == ("EL32" if c["ia32"] else "EL64"), "firmware block tag"
    assert r["rflags_if"] == "0", "interrupts on at the kernel proper's entry"
    if c["ia32"]:
        # Everything 32-bit firmware is handed lies below 4 GiB.
        assert phys < 1 << 32, f"kernel area at {phys:#x} on 32-bit firmware"
        image_tables_kept(r, c)
    assert r.num("firmware_descriptor_size") >= 40
    assert r.num("firmware_memory_map") != 0 and r.num("firmware_memory_map_size") > 0
    assert r.num("extended_memory_kib") == 0x8000
    ranges = r.ranges()
    assert 0 < len(ranges) <= 128
    # In the firmware map's order, which need not be sorted.
    for a, b in zip(ranges, ranges[1:]):
        assert not (a[2] == b[2] and a[0] + a[1] == b[0]), f"unmerged neighbours {a} {b}"
    spans = sorted(ranges)
    for a, b in zip(spans, spans[1:]):
        assert a[0] + a[1] <= b[0], f"overlapping ranges {a} {b}"
    usable = [x for x in ranges if x[2] == 1]
    assert any(x[0] <= phys and phys < x[0] + x[1] for x in usable), "kernel outside usable RAM"
    overflow = [n for n in r.nodes() if n[0] == 1]
    assert len(overflow) <= 1
    if overflow:
        assert len(ranges) == 128, "an overflow node only behind a full page"
    # QEMU -kernel on 32-bit OVMF takes the 32-bit handover with its own page.
    if not (c["ia32"] and c["road"] == "kernel"):
        want_kind = 0xff if c["road"] in ("handover", "handover32") else 0x21
        assert r.num("loader_kind") == want_kind, f"loader_kind {r['loader_kind']}"
    # Within the stub's 2047-byte limit the command line arrives whole.
    for word in c["cmdline"].split() if len(c["cmdline"]) <= 2047 else ():
        assert word in r["cmdline"].split(), f"command line {r['cmdline']!r} lacks {word!r}"


def image_tables_kept(r, c):
    """On 32-bit firmware the image's own interrupt table is back after
    every firmware call, so the kernel proper finds it, not the firmware's;
    and the firmware saw its own state on every call the image made."""
    idt, limit = r.num("idt_base"), r.num("idt_limit")
    descriptors = [tuple(int(v, 0) for v in r[f"firmware_memory_{i}"].split(","))
                   for i in range(r.num("firmware_memory_count"))]
    home = [t for start, pages, t in descriptors if start <= idt and idt + limit < start + pages * 4096]
    # Loader code or data: the image's memory, not one of the firmware's types.
    assert home and home[0] in (1, 2), \
        f"IDT at {idt:#x} lies in firmware memory of type {home[0] if home else None}, not the image"
    if c["road"] in CHAINLOAD32_MODES:
        m = re.search(r"chainload32: image at (0x[0-9a-f]+)\r?\n(?:.*\n)*?chainload32: image size (0x[0-9a-f]+)",
                      r.text)
        assert m, "the chain-loader did not say where the image lies"
        base, size = int(m.group(1), 0), int(m.group(2), 0)
        assert base <= idt and idt + limit < base + size, \
            f"IDT at {idt:#x} outside the image at {base:#x}+{size:#x}"
        assert "chainload32: watching the image's firmware calls" in r.text, \
            "no firmware call of the image was watched"
        bad = re.findall(r"chainload32: firmware call from the image with [^\r\n]*", r.text)
        assert not bad, "; ".join(bad)


if __name__ == "__main__":
    main()
