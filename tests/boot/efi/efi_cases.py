# Boot cases of the firmware roads (see efi_boot.py). A check gets the
# reports of all boots of its case.
LINK_VIRT = 0xffffffff81000000
STUB_INFO = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR"


def phys(r):
    return r.num("phys_base")


def randomised(reports):
    assert len({phys(r) for r in reports}) > 1, "the same physical slot on every boot"
    assert len({r["virt_base"] for r in reports}) > 1, "the same virtual base on every boot"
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
    assert any(phys(r) >= 1 << 32 for r in reports), \
        "no boot placed the kernel above 4 GiB: " + ", ".join(hex(phys(r)) for r in reports)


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
case("pe_fat_shell", "fat_shell", cmdline="console=ttyS0 root=/dev/vda", boots=3, check=randomised)
case("pe_kernel", "kernel", cmdline="console=ttyS0 root=/dev/vda", boots=3, check=randomised)
case("pe_kernel_nokaslr", "kernel", cmdline="nokaslr", boots=2, check=lowest)
case("pe_kernel_6g", "kernel", cmdline="", memory="6G", boots=8, check=above_4g_somewhere)
case("pe_kernel_la57", "kernel", cpu="max", check=la57(1))
case("pe_kernel_no5lvl", "kernel", cmdline="no5lvl", cpu="max", check=la57(0))
case("pe_kernel_4level_cpu", "kernel", check=la57(0))
case("pe_kernel_message", "kernel", cmdline="mem=2G", check=message(True))
case("pe_kernel_quiet", "kernel", cmdline="quiet mem=2G", check=message(False))
case("pe_kernel_efi_debug", "kernel", cmdline="quiet efi=debug mem=2G", check=message(True))
case("handover", "handover", cmdline="console=ttyS0 root=/dev/vda", boots=3, check=randomised)
case("handover_nokaslr", "handover", cmdline="nokaslr", boots=2, check=lowest)
case("handover_la57", "handover", cpu="max", check=la57(1))
