# Boots through our real-mode test loader (options before "--", see
# rmloader.cc), judged like the SeaBIOS matrix: the real bootimage to the
# probe kernel with its page dumped, or the stand-in 32-bit entry (image
# "handover") for the registers. SETUP_END is the end of the setup image.
MARKED = ["-drive", "file=@DIR@/disk_marked.img,format=raw,if=ide,snapshot=on"]
HEAP_LIMIT = 0x9000


def stack_range(seg, top):
    """ESP handed over: the setup's stack top made linear, less the frames."""
    return ("esp", seg * 16 + top - 0x100, seg * 16 + top + 1)


case("plain", cmdline="quiet", loader_options="seg=0x5000",
     expect=[r"^rsi=0x5[0-9a-f]{4}$", r"^cmdline=quiet$", r"^cmdline_address=0x9a000$"],
     page=[r"^loader_kind=0xff$", r"^load_flag_bits=0x8[13]$", r"^memory_range=0x100000,"])
# SS not the setup segment: the stack goes to heap_limit_offset + 1024, or to
# the end of the image + 1024 without the heap flag.
case("other_stack", cmdline="quiet", loader_options="ss=0x7000 sp=0x1234", expect=[r"^probe_pass=1$"])
case("other_stack_regs", image="handover", cmdline="quiet", loader_options="ss=0x7000 sp=0x1234",
     expect=[r"^ss=0x18$", r"^esi=0x1[0-9a-f]{4}$"], ranges=[stack_range(0x1000, HEAP_LIMIT + 1024)])
case("same_stack_regs", image="handover", cmdline="quiet", loader_options="sp=0xe000",
     ranges=[stack_range(0x1000, 0xe000)])
case("no_heap", cmdline="earlyprintk=serial", loader_options="heap=0 ss=0x7000", qemu=MARKED,
     expect=[r"^WARNING: Ancient bootloader, some functionality may be limited!$", r"^probe_pass=1$"],
     page=[r"^disk_record_count=0x1$", r"^disk_signature0=0x0$", r"^disk_signature_count=0x0$",
           r"^load_flag_bits=0x[0-7]?[0-9a-f]$"])
case("no_heap_regs", image="handover", cmdline="quiet", loader_options="heap=0 ss=0x7000",
     ranges=[stack_range(0x1000, (SETUP_END + 1024) & ~3)])
# The old command-line protocol: in the setup segment below setup_copy_size,
# else at 0x9000:offset.
case("old_cmdline_low", cmdline="quiet old=low", loader_options="oldcmd=low",
     expect=[r"^cmdline_address=0x1e000$", r"^cmdline=quiet old=low$"])
# A loader that fills both for compatibility: the address wins.
case("old_cmdline_both", cmdline="quiet new=wins", loader_options="oldcmd=both",
     expect=[r"^cmdline_address=0x9a000$", r"^cmdline=quiet new=wins$"])
case("old_cmdline_high", cmdline="quiet old=high", loader_options="oldcmd=high",
     expect=[r"^cmdline_address=0x98000$", r"^cmdline=quiet old=high$"])
# The hook runs instead of the setup's CLI and NMI masking: interrupts are
# still on when it is called, and off (its doing) at the 32-bit entry.
case("hook", cmdline="quiet", loader_options="hook=1",
     expect=[r"^rmloader_hook=called,if=1$", r"^probe_pass=1$"])
case("hook_regs", image="handover", cmdline="quiet", loader_options="hook=1",
     expect=[r"^rmloader_hook=called,if=1$", r"^eflags_if=0x0$", r"^pic_masks=0xfffb$", r"^idt_limit=0x0$"])
case("a20_closed", cmdline="quiet", loader_options="a20=closed",
     expect=[r"^rmloader_a20=closed$", r"^probe_pass=1$"])
case("a20_closed_regs", image="handover", cmdline="quiet", loader_options="a20=closed",
     expect=[r"^rmloader_a20=closed$", r"^a20_on=0x1$"])
# Everything at once, on a segment of its own.
case("all_odd", cmdline="earlyprintk=serial odd", loader_options="seg=0x3000 ss=0x6000 sp=0x100 heap=0 "
     "oldcmd=high hook=1 a20=closed",
     expect=[r"^rmloader_a20=closed$", r"^rmloader_hook=called,if=1$", r"^WARNING: Ancient bootloader",
             r"^cmdline_address=0x98000$", r"^cmdline=earlyprintk=serial odd$", r"^rsi=0x3[0-9a-f]{4}$",
             r"^probe_pass=1$"])
# The setup segment full of junk before the entry: the setup clears all of
# its uninitialised data (the page among it).
case("junk_segment", cmdline="quiet", loader_options="junk=1", bss_clean=True,
     expect=[r"^probe_pass=1$", r"^boot_data_list=0x0$", r"^acpi_root_address=0x[0-9a-f]{5}$"])
