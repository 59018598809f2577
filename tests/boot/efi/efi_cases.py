# Boot cases of the firmware roads (see efi_boot.py). A check gets the
# reports of all boots of its case.
import re
import zlib

import spread

LINK_VIRT = 0xffffffff81000000
STUB_INFO = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR"


def phys(r):
    return r.num("phys_base")


# Slots of the random placement, counted (at least) in the conventional
# memory the firmware map still holds at the exit, for 16 MiB: more than the
# probe's kernel area (8 MiB), so fewer slots than the stub drew from.
AREA_AT_MOST = 16 << 20
# The virtual base: (span x a 32-bit value) >> 32, span = 0x3f000000 - the
# kernel's memory size, rounded down to 2 MiB; each 2 MiB step is drawn with
# chance at most 2 MiB / span <= 1/496.
VIRTUAL_SLOTS = (0x3f000000 - AREA_AT_MOST) // 0x200000


def conventional(r, low=0x1000000, high=1 << 64, needed=AREA_AT_MOST):
    spans = [(s, p * 4096) for s, p, t in (tuple(int(v, 0) for v in r[f"firmware_memory_{i}"].split(","))
                                           for i in range(r.num("firmware_memory_count"))) if t == 7]
    return spread.slots_in(spans, needed, low=low, high=high)


def randomised(reports):
    # Seven boots must show at least four distinct physical slots and four
    # distinct virtual bases, so three or fewer fail every time. A correct
    # stub shows three or fewer by chance S(7,3) N^3 / N^7 ~ 301 / N^4:
    # about 2e-7 for the 190 to 205 physical slots of 512 MiB counted here,
    # 5e-9 for the 496 virtual ones (spread.py works it out exactly).
    slots = min(conventional(r) for r in reports)
    for values, n, what in (([phys(r) for r in reports], slots, "physical slot"),
                            ([r.num("virt_base") for r in reports], VIRTUAL_SLOTS, "virtual base")):
        problem = spread.distinct_problem(values, 4, n, what)
        assert problem is None, problem
    for r in reports:
        assert r.num("load_flag_bits") & 2, "virtual randomisation flag missing"


def lowest(reports):
    # The first free 2 MiB slot at or above 16 MiB: the same on every boot.
    assert len({phys(r) for r in reports}) == 1, "nokaslr slots differ"
    for r in reports:
        assert phys(r) < 0x4000000, f"nokaslr placed at {phys(r):#x}"
        assert int(r["virt_base"], 0) == LINK_VIRT
        assert not r.num("load_flag_bits") & 2


def above_4g_somewhere(reports):
    # q35 with 16 GiB keeps 2 GiB of it below 4 GiB: about 1,000 of 8,100
    # slots (a fraction f of 0.12), so eight boots all land below 4 GiB by
    # chance f^8 = 5e-8. Counted against the firmware's map: slots below
    # 4 GiB at most (for 2 MiB, plus the 8 MiB area's own), all slots at
    # least (for 16 MiB). A stub capped at 4 GiB fails every time; at least
    # four distinct slots (three or fewer fail every time) by chance
    # S(8,3) N^3 / N^8 ~ 966 / 8100^5 = 3e-17.
    below = max(conventional(r, high=1 << 32, needed=0x200000) for r in reports) + 4
    total = min(conventional(r) for r in reports)
    chance = spread.chance_all_within(len(reports), below, total)
    assert chance < spread.CHANCE_LIMIT, \
        f"{len(reports)} boots, {below} of {total} slots below 4 GiB: all below by chance {chance:.2g}"
    assert any(phys(r) >= 1 << 32 for r in reports), \
        "no boot placed the kernel above 4 GiB: " + ", ".join(hex(phys(r)) for r in reports)
    problem = spread.distinct_problem([phys(r) for r in reports], 4, total, "physical slot")
    assert problem is None, problem


def la57(want):
    def check(reports):
        for r in reports:
            assert r["cr4_la57"] == str(want), f"cr4_la57={r['cr4_la57']}"
    return check


def message(present):
    def check(reports):
        for r in reports:
            assert (STUB_INFO in r.text) == present, \
                "stub message " + ("missing" if present else "shown")
    return check


case("pe_fat_default", "fat_default", check=lambda rs: None)
case("pe_fat_shell", "fat_shell", cmdline="console=ttyS0 root=/dev/vda", boots=7, check=randomised)
case("pe_kernel", "kernel", cmdline="console=ttyS0 root=/dev/vda", boots=7, check=randomised)
case("pe_kernel_nokaslr", "kernel", cmdline="nokaslr", boots=2, check=lowest)
case("pe_kernel_16g", "kernel", cmdline="", memory="16G", boots=8, check=above_4g_somewhere)
case("pe_kernel_la57", "kernel", cpu="max", check=la57(1))
case("pe_kernel_no5lvl", "kernel", cmdline="no5lvl", cpu="max", check=la57(0))
case("pe_kernel_4level_cpu", "kernel", check=la57(0))
case("pe_kernel_message", "kernel", cmdline="mem=2G", check=message(True))
case("pe_kernel_quiet", "kernel", cmdline="quiet mem=2G", check=message(False))
case("pe_kernel_efi_debug", "kernel", cmdline="quiet efi=debug mem=2G", check=message(True))


# Load options beyond 2047 bytes: cut at the last blank before the limit,
# with the stub's message; the nokaslr behind the cut is lost.
def cut_at_limit(reports):
    for r in reports:
        assert r["cmdline"] == "console=ttyS0", "cmdline=" + r["cmdline"][:40]
        assert "EFI stub: ERROR: Command line is too long: truncated to 13 bytes" in r.text, "no truncation message"
        assert r.num("load_flag_bits") & 2, "not randomised: the nokaslr behind the cut was read"


case("pe_kernel_cmdline_beyond_limit", "kernel", cmdline="console=ttyS0 " + "x" * 2100 + " nokaslr", check=cut_at_limit)
case("handover", "handover", cmdline="console=ttyS0 root=/dev/vda", boots=7, check=randomised)
case("handover_nokaslr", "handover", cmdline="nokaslr", boots=2, check=lowest)
case("handover_la57", "handover", cpu="max", check=la57(1))


# A kernel proper with 24 MiB of incompressible read-only data: it arrives
# intact on the stub's roads too.
def noise_intact(reports):
    data = open(noise_data, "rb").read()
    for r in reports:
        assert r.num("noise_size") == len(data), f"noise_size={r['noise_size']}"
        assert r.num("noise_crc32") == zlib.crc32(data), f"noise_crc32={r['noise_crc32']}"


case("pe_kernel_noise", "kernel", cmdline="console=ttyS0", memory="1G", image=lambda tmp: noise_image,
     check=noise_intact)
case("handover_noise", "handover", cmdline="console=ttyS0", memory="1G", image=lambda tmp: noise_image,
     check=noise_intact)
# A kernel proper that needs 512 MiB on a machine of 256 MiB: the stub names
# the size it could not allocate and the firmware's status, ends with its
# usual two lines and returns to the shell.
def kernel_area_refused(texts):
    for text in texts:
        m = re.search(r"EFI stub: ERROR: Failed to allocate (0x[0-9a-f]+) bytes \((\d+) MiB\) "
                      r"for the kernel: 0x8000000000000009\r?\n"
                      r"EFI stub: ERROR: Failed to decompress kernel\r?\n"
                      r"EFI stub: ERROR: efi_stub_entry\(\) failed!\r?\n", text)
        assert m, "the stub did not name the refused kernel area"
        size = int(m.group(1), 0)
        assert size >= 0x20000000 and size % 0x200000 == 0, f"kernel area of {size:#x} bytes"
        assert int(m.group(2)) == size >> 20, f"{m.group(2)} MiB for {size:#x} bytes"


case("pe_shell_kernel_too_large", "fat_shell", memory="256M", image=lambda tmp: oversized_image,
     returns=True, check=kernel_area_refused)


# Encrypted-guest support dormant on processors with and without the
# memory-encryption leaves.
case("pe_kernel_dormant_epyc", "kernel", cpu="EPYC")
case("pe_kernel_dormant_max", "kernel", cpu="max")
case("pe_kernel_dormant_intel", "kernel", cpu="Icelake-Server")
case("handover_dormant_epyc", "handover", cpu="EPYC")
case("handover_dormant_max", "handover", cpu="max")
case("handover_dormant_intel", "handover", cpu="Icelake-Server")

# Trust-domain support dormant on an ordinary guest (CPUID leaf 0x21 names no
# module): no TDCALL ran, and the kernel proper got the firmware's map as it
# was, with no unaccepted-memory table.
UNACCEPTED_GUID = "d5d1de3c-105c-44f9-9ea9-bcef98120031"
# Firmware memory type -> memory range type, for types 0-15.
RANGE_TYPE = [2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1]


def firmware_map_unchanged(reports):
    for r in reports:
        tables = [r[f"firmware_config_table_{i}"].split(",")[0]
                  for i in range(r.num("firmware_config_table_count"))]
        assert UNACCEPTED_GUID not in tables, "an unaccepted-memory table was installed"
        descriptors = [tuple(int(v, 0) for v in r[f"firmware_memory_{i}"].split(","))
                       for i in range(r.num("firmware_memory_count"))]
        assert descriptors, "no firmware memory map reported"
        assert all(t != 15 for _, _, t in descriptors), "the firmware reported unaccepted memory"
        want = []
        for start, pages, kind in descriptors:
            if kind > 15:
                continue
            kind = RANGE_TYPE[kind]
            if want and want[-1][2] == kind and want[-1][0] + want[-1][1] == start:
                want[-1] = (want[-1][0], want[-1][1] + pages * 4096, kind)
            else:
                want.append((start, pages * 4096, kind))
        assert r.ranges() == want[:128], "memory ranges differ from the firmware's map"


case("pe_kernel_dormant_td", "kernel", cpu="Icelake-Server", no_invalid_opcode=True,
     check=firmware_map_unchanged)
case("handover_dormant_td", "handover", cpu="Icelake-Server", no_invalid_opcode=True,
     check=firmware_map_unchanged)


# PCI: an option ROM reaches the kernel proper as a node of type 3; with
# "efi=disable_early_pci_dma" the bridges on bus 0 no longer master.
E1000_ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"
BRIDGED_NIC = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1",
               "-device", f"e1000e,bus=rp1,romfile={E1000_ROM.replace('e1000', 'e1000e')}"]


def rom_node(reports):
    for r in reports:
        roms = [n for n in r.nodes() if n[0] == 3]
        assert roms, f"no option-ROM node among {r.nodes()}"
        assert all(n[1] > 0x30 for n in roms), f"option-ROM node without ROM bytes: {roms}"


def bridges_master(want):
    def check(reports):
        for r in reports:
            bridges = [int(r[f"pci_bridge_{i}"].split(",")[1], 0)
                       for i in range(r.num("pci_bridge_count"))]
            assert bridges, "no bridge on bus 0"
            for command in bridges:
                assert bool(command & 4) == want, f"bridge command {command:#x}"
    return check


case("pe_kernel_option_rom", "kernel", cmdline="console=ttyS0",
     qemu_args=["-device", f"e1000,romfile={E1000_ROM}"], check=rom_node)
case("pe_kernel_pci_dma_kept", "kernel", cmdline="console=ttyS0", qemu_args=BRIDGED_NIC,
     check=bridges_master(True))
case("pe_kernel_pci_dma_off", "kernel", cmdline="efi=disable_early_pci_dma",
     qemu_args=BRIDGED_NIC, check=bridges_master(False))


# Initial RAM disk: QEMU -initrd reaches the stub through Load File 2; on the
# shell road "initrd=" items name files on the FAT drive, read back to back.
import re  # noqa: E402
import zlib  # noqa: E402

INITRD_BIG = (bytes(range(251)) * 12600)[:3 * 0x100000 + 1]  # more than three read chunks
INITRD_SMALL = b"the second file " * 700
LF2_TEXT = "EFI stub: Loaded initrd from VEMRA_EFI_INITRD_MEDIA_GUID device path"
FILES_TEXT = "EFI stub: Loaded initrd from command line option"


def initrd_is(data, text, below=None):
    def check(reports):
        for r in reports:
            assert r.num("initrd_size") == len(data), f"initrd_size {r['initrd_size']}"
            assert r.num("initrd_crc32") == zlib.crc32(data), "initrd bytes differ"
            if below:
                assert r.num("initrd_address") + len(data) <= below, \
                    f"initrd at {r['initrd_address']}"
            assert text in r.text, f"stub message {text!r} missing"
    return check


def no_initrd(reports):
    for r in reports:
        assert r.num("initrd_size") == 0 and r.num("initrd_address") == 0, "an initrd was passed"
        assert LF2_TEXT not in r.text


case("pe_kernel_initrd", "kernel", cmdline="console=ttyS0", initrd=INITRD_BIG,
     check=initrd_is(INITRD_BIG, LF2_TEXT))
case("pe_kernel_noinitrd", "kernel", cmdline="noinitrd", initrd=INITRD_SMALL, check=no_initrd)
case("pe_shell_initrd_files", "fat_shell", cmdline="initrd=a.img initrd=/boot/b.img",
     files=[("a.img", INITRD_BIG), ("boot/b.img", INITRD_SMALL)],
     check=initrd_is(INITRD_BIG + INITRD_SMALL, FILES_TEXT, below=0x80000000))


# Display: with a standard VGA device the firmware's GOP frame buffer
# reaches the kernel proper; "video=efifb:" picks the mode.
def frame_buffer(width=None, smaller_than=None):
    def check(reports):
        for r in reports:
            assert r.num("display_type") == 0x70, f"display_type {r['display_type']}"
            w, h = r.num("fb_width"), r.num("fb_height")
            assert r.num("fb_bits_per_pixel") == 32
            assert r.num("fb_base") != 0
            assert r.num("fb_line_length") >= w * 4
            assert r.num("fb_size") == r.num("fb_line_length") * h
            if width is not None:
                assert w == width, f"fb_width {w}"
            if smaller_than is not None:
                assert w * h < smaller_than, f"{w}x{h} is not below the default mode"
    return check


def no_display(reports):
    for r in reports:
        assert r.num("display_type") == 0 and r.num("fb_base") == 0, "a display without a device"


STD_VGA = ["-vga", "std"]
case("pe_kernel_display", "kernel", cmdline="console=ttyS0", qemu_args=STD_VGA,
     check=frame_buffer())
case("pe_kernel_display_none", "kernel", cmdline="console=ttyS0", check=no_display)
case("pe_kernel_display_mode", "kernel", cmdline="video=efifb:640x480", qemu_args=STD_VGA,
     check=frame_buffer(width=640))
case("pe_kernel_display_auto", "kernel", cmdline="video=efifb:auto", qemu_args=STD_VGA,
     check=frame_buffer(width=2048))
case("handover_display", "handover", cmdline="video=efifb:bogus,800x600-bgr",
     qemu_args=STD_VGA, check=frame_buffer(width=800))


# Seed: with virtio-rng the stub installs the seed table for the kernel proper.
SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"


def seed_table(present):
    def check(reports):
        for r in reports:
            tables = [r[f"firmware_config_table_{i}"].split(",")[0]
                      for i in range(r.num("firmware_config_table_count"))]
            assert (SEED_GUID in tables) == present, \
                "seed table " + ("missing" if present else "installed without a source")
    return check


case("pe_kernel_seed", "kernel", cmdline="console=ttyS0",
     qemu_args=["-device", "virtio-rng-pci"], check=seed_table(True))
case("pe_kernel_no_seed", "kernel", cmdline="console=ttyS0", check=seed_table(False))


# Secure Boot: the plain firmware has it off; the snakeoil firmware enforces
# it, so the image is signed with its key and booted from the FAT drive.
SNAKEOIL = ("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd")
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
# The test key's passphrase is a setting (the firmware package's test key
# ships with "snakeoil"); it reaches openssl through the environment, not argv.
SNAKEOIL_KEY_PASS_VAR = "BOOTIMAGE_SNAKEOIL_KEY_PASS"


def signed_image(tmp):
    import os
    import subprocess
    key = os.path.join(tmp, "key.pem")
    out = os.path.join(tmp, "signed.efi")
    env = dict(os.environ)
    env.setdefault(SNAKEOIL_KEY_PASS_VAR, "snakeoil")
    old_umask = os.umask(0o077)  # the decrypted key is readable by us only
    try:
        subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "env:" + SNAKEOIL_KEY_PASS_VAR,
                        "-out", key], check=True, capture_output=True, env=env)
    finally:
        os.umask(old_umask)
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", out,
                    boot_image], check=True, capture_output=True)
    return out


def secure_boot(state, message):
    def check(reports):
        for r in reports:
            assert r.num("secure_boot_state") == state, f"secure_boot_state {r['secure_boot_state']}"
            assert ("EFI stub: UEFI Secure Boot is enabled." in r.text) == message
    return check


case("pe_kernel_secure_boot_off", "kernel", cmdline="console=ttyS0", check=secure_boot(2, False))
case("pe_fat_secure_boot_on", "fat_default", firmware=SNAKEOIL, image=signed_image,
     check=secure_boot(3, True))


# Measurement with a TPM: the Load File 2 initrd and the load options land in
# the copied log as the stub's tagged events; files named by "initrd=" do not.
# With initrd and options (bytes) given, the digest logged with the event is
# that of the bytes: the firmware hashed what the stub meant to measure.
def measured(initrd_events, options_events, initrd=None, options=None):
    import hashlib

    def check(reports):
        for r in reports:
            assert r.num("measured_initrd_events") == initrd_events, \
                f"initrd events {r['measured_initrd_events']}"
            assert r.num("measured_load_options_events") == options_events, \
                f"load-options events {r['measured_load_options_events']}"
            for key, data in (("measured_initrd_sha256", initrd),
                              ("measured_load_options_sha256", options)):
                if data is not None:
                    want = hashlib.sha256(data).hexdigest()
                    assert r[key] == want, \
                        f"{key} {r[key]}, want {want} ({len(data)} bytes)" + \
                        (" - the digest of nothing" if r[key] == hashlib.sha256(b"").hexdigest() else "")
    return check


case("pe_kernel_initrd_tpm", "kernel", cmdline="console=ttyS0", initrd=INITRD_SMALL, tpm=True,
     check=lambda rs: (initrd_is(INITRD_SMALL, LF2_TEXT)(rs),
                       measured(1, 1, initrd=INITRD_SMALL)(rs)))
case("pe_shell_initrd_files_tpm", "fat_shell", cmdline="initrd=b.img", tpm=True,
     files=[("b.img", INITRD_SMALL)],
     check=lambda rs: (initrd_is(INITRD_SMALL, FILES_TEXT)(rs), measured(0, 1)(rs)))


# 32-bit OVMF: QEMU -kernel enters the 32-bit handover entry; the stub runs
# through the call thunk on the IA32 tables. The firmware block says EL32,
# the kernel area lies below 4 GiB, and the Load File 2 initrd is measured.
def ia32_measured(reports):
    initrd_is(INITRD_SMALL, LF2_TEXT)(reports)
    # The handover road has no Loaded Image protocol: no load options to measure.
    measured(1, 0, initrd=INITRD_SMALL)(reports)


case("ia32_kernel", "kernel", cmdline="console=ttyS0 root=/dev/vda", boots=7, ia32=True,
     initrd=INITRD_BIG, check=lambda rs: (randomised(rs), initrd_is(INITRD_BIG, LF2_TEXT)(rs)))
case("ia32_kernel_nokaslr", "kernel", cmdline="nokaslr", boots=2, ia32=True, check=lowest)
case("ia32_kernel_tpm", "kernel", cmdline="console=ttyS0", initrd=INITRD_SMALL, tpm=True,
     ia32=True, check=ia32_measured)
case("ia32_kernel_display", "kernel", cmdline="video=efifb:800x600", qemu_args=STD_VGA,
     ia32=True, check=frame_buffer(width=800))
case("ia32_kernel_seed", "kernel", cmdline="console=ttyS0", ia32=True,
     qemu_args=["-device", "virtio-rng-pci"], check=seed_table(True))


# 32-bit OVMF through our IA32 chain-loader. "compat32": the image loaded as
# a 32-bit firmware loads it and started at its .compat entry; the stub
# builds its own page from the Loaded Image we installed (load options, the
# "initrd=" file of our volume). "handover32": a loader's page with its own
# initrd, through the 32-bit handover entry.
def loader_initrd(data):
    def check(reports):
        for r in reports:
            assert r.num("initrd_size") == len(data), f"initrd_size {r['initrd_size']}"
            assert r.num("initrd_crc32") == zlib.crc32(data), "initrd bytes differ"
            assert LF2_TEXT not in r.text and FILES_TEXT not in r.text, "the stub loaded an initrd"
    return check


def below_4g_randomised(reports):
    randomised(reports)
    for r in reports:
        assert phys(r) + 0x200000 <= 1 << 32, f"kernel area at {phys(r):#x}"


case("ia32_compat", "compat32", cmdline="console=ttyS0 root=/dev/vda initrd=big.img", boots=7,
     files=[("big.img", INITRD_BIG)],
     check=lambda rs: (below_4g_randomised(rs), initrd_is(INITRD_BIG, FILES_TEXT)(rs)))
# The chain-loader's load options: its program name, then the command line.
COMPAT_TPM_OPTIONS = "bootimage console=ttyS0 initrd=b.img\0".encode("utf-16-le")
case("ia32_compat_tpm", "compat32", cmdline="console=ttyS0 initrd=b.img", tpm=True,
     files=[("b.img", INITRD_SMALL)],
     check=lambda rs: (initrd_is(INITRD_SMALL, FILES_TEXT)(rs),
                       measured(0, 1, options=COMPAT_TPM_OPTIONS)(rs)))
case("ia32_handover", "handover32", cmdline="console=ttyS0 root=/dev/vda", boots=7,
     loader_args="+initrd=big.img", files=[("big.img", INITRD_BIG)],
     check=lambda rs: (below_4g_randomised(rs), loader_initrd(INITRD_BIG)(rs)))


# The image loaded below the 16 MiB floor of the other roads (2 MiB: this
# firmware keeps 8-23 MiB for itself), with canary pages right below its
# allocation and from its end up to where the same allocation would end at
# 16 MiB or the free memory there ends: nothing the head, the stub or the
# kernel proper writes may reach them, and the head's tables, which the
# kernel proper is handed, lie inside the allocation.
LOW_IMAGE = 0x200000


def low_image_kept(reports):
    for r in reports:
        m = re.search(r"chainload32: image at (0x[0-9a-f]+)\r?\nchainload32: image size (0x[0-9a-f]+)",
                      r.text)
        assert m and int(m.group(1), 0) == LOW_IMAGE, "the image is not at 2 MiB"
        size = int(m.group(2), 0)
        cr3 = r.num("cr3") & ~0xfff
        assert LOW_IMAGE <= cr3 and cr3 + 0x1000 <= LOW_IMAGE + size, \
            f"head tables at {cr3:#x}, outside the image's allocation"
        canaries = [tuple(int(v, 0) for v in r[f"canary_{i}"].split(","))
                    for i in range(r.num("canary_count"))]
        assert len(canaries) == 2, f"canaries {canaries}"
        below, above = canaries
        assert below[0] + below[1] == LOW_IMAGE, f"canary below at {below}"
        assert above[0] == LOW_IMAGE + size and above[1] >= 0x100000, f"canary above: {above}"
        for base, length, changed in canaries:
            assert changed == 0, f"{changed} words changed in the canary at {base:#x}+{length:#x}"


case("ia32_compat_low", "compat32", cmdline="console=ttyS0", loader_args=f"+at={LOW_IMAGE:#x}",
     check=low_image_kept)


# A loader's page through the 32-bit handover entry with the footprint at a
# fixed address (2 MiB has no room for it here): canaries right below it,
# from the image's extent to the footprint's end (room only the unpacker of
# another road uses) and right above it stay as the loader wrote them.
HANDOVER_IMAGE = 0x2000000


def handover_footprint_kept(reports):
    for r in reports:
        m = re.search(r"chainload32: image at (0x[0-9a-f]+)\r?\nchainload32: image size (0x[0-9a-f]+)",
                      r.text)
        assert m and int(m.group(1), 0) == HANDOVER_IMAGE, "the image is not where it was asked"
        end = HANDOVER_IMAGE + ((int(m.group(2), 0) + 0xfff) & ~0xfff)
        canaries = [tuple(int(v, 0) for v in r[f"canary_{i}"].split(","))
                    for i in range(r.num("canary_count"))]
        assert len(canaries) == 3, f"canaries {canaries}"
        below, above, inside = canaries
        assert below[0] + below[1] == HANDOVER_IMAGE, f"canary below at {below}"
        assert above[0] == end, f"canary above: {above}"
        assert HANDOVER_IMAGE < inside[0] and inside[0] + inside[1] == end, f"canary inside: {inside}"
        for base, length, changed in canaries:
            assert changed == 0, f"{changed} words changed in the canary at {base:#x}+{length:#x}"


case("ia32_handover_footprint", "handover32", cmdline="console=ttyS0",
     loader_args=f"+at={HANDOVER_IMAGE:#x}", check=handover_footprint_kept)


# A processor without long mode: the .compat entry returns EFI_UNSUPPORTED
# in its 32-bit form to the loader and has started nothing.
def unsupported_returned(texts):
    for text in texts:
        assert "chainload32: entering the .compat entry" in text, "the entry was not called"
        assert "chainload32: the .compat entry returned 0x80000003" in text, \
            "the entry did not return 0x80000003"
        assert "EFI stub" not in text, "the stub ran"
        assert "chainload32: the entry kept ebx esi edi ebp esp" in text, \
            "the entry did not keep the caller's registers: " + \
            (re.findall(r"chainload32: the entry changed[^\r\n]*", text) or ["no report"])[0]


case("ia32_compat_no_long_mode", "compat32", cmdline="console=ttyS0", cpu="pentium3",
     returns=True, check=unsupported_returned)
