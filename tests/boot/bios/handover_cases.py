# SeaBIOS -kernel boots of the setup with the stand-in 32-bit entry.
# expect: regexes over COM1 lines (the stub's key=value report);
# screen: regexes over text rows (the stub's dump, or a live dump when the
# setup halts).
# QEMU loads the real-mode part at 0x10000: ESI and ESP lie in that segment.
base = [r"^cs=0x10$", r"^ds=0x18$", r"^ss=0x18$", r"^eflags_if=0x0$", r"^ebx=0x0$", r"^ecx=0x0$",
        r"^edx=0x0$", r"^edi=0x0$", r"^ebp=0x0$", r"^eax=0x100000$", r"^idt_limit=0x0$", r"^tr=0x20$",
        r"^nmi_masked=0x1$", r"^pic_masks=0xfffb$", r"^hdr_magic=0x53726448$"]

case("default", cmdline="", expect=base + [
    r"^esi=0x1[0-9a-f]{4}$", r"^esp=0x1[0-9a-f]{4}$",
    r"^display_mode_request=0xffff$", r"^video_mode=0x3$", r"^text_columns=0x50$", r"^text_rows=0x19$",
    r"^memory_range_count=0x[1-9a-f]", r"^extended_memory_kib=0x1fb80$", r"^legacy_memory_kib=0xfc00$",
    r"^cpu_speed_eax="], screen=[r"Probing EDD \(edd=off to disable\)\.\.\. ok"])
case("mem_512", cmdline="quiet", qemu=["-m", "512"], expect=[r"^extended_memory_kib=0x7fb80$",
     r"^memory_range=0x100000,0x1fee0000,0x1$", r"^memory_range=0x0,0x9fc00,0x1$"])
case("mem_8", cmdline="quiet", qemu=["-m", "8"], expect=[r"^extended_memory_kib=0x1b80$",
     r"^legacy_memory_kib=0x1b80$"])
case("debug_serial", cmdline="earlyprintk=serial,ttyS0,115200 debug",
     expect=[r"^early console in setup code$", r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"])
case("quiet", cmdline="earlyprintk=serial quiet", reject=[r"Probing EDD"], expect=[r"^stub=done$"])
# QEMU always passes a command line, empty without -append.
case("empty_cmdline", expect=[r"^cmdline_address=0x20000$", r"^cmdline=$"],
     screen=[r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"], reject=[r"early console"])
case("vga_cirrus", cmdline="quiet", qemu=["-vga", "cirrus"], expect=[r"^video_mode=0x3$", r"^text_rows=0x19$"])
case("vga_none", cmdline="quiet", qemu=["-vga", "none"], expect=[r"^stub=done$"])
case("vga_ext", cmdline="quiet vga=ext", expect=[r"^text_rows=0x32$", r"^display_mode_request=0xfffe$",
     r"^font_height=0x8$"])
case("vga_normal", cmdline="quiet vga=normal", expect=[r"^text_rows=0x19$"])
case("vga_0f01", cmdline="quiet vga=0x0F01", expect=[r"^text_rows=0x32$", r"^display_mode_request=0xf01$"])
case("vga_8f01", cmdline="quiet vga=0x8F01", expect=[r"^text_rows=0x32$", r"^display_mode_request=0x8f01$"])
case("vga_317", cmdline="quiet vga=0x317", expect=[r"^display_type=0x23$", r"^fb_width=0x400$",
     r"^fb_height=0x300$", r"^fb_bits_per_pixel=0x10$", r"^display_mode_request=0x317$"])
case("vga_ask_space", cmdline="earlyprintk=serial quiet vga=ask", keys=["spc"],
     expect=[r"^display_mode_request=0xf04$", r"Press <ENTER> to see video modes available"])
case("vga_ask_menu", cmdline="earlyprintk=serial quiet vga=ask", keys=["ret", "wait", "1", "ret"],
     expect=[r"^Mode: Resolution:  Type: ", r"^display_mode_request=0x1$", r"^text_rows=0x32$"])
case("disk_marked", cmdline="quiet", qemu=["-drive", "file=@DIR@/disk_marked.img,format=raw,if=ide,snapshot=on"],
     expect=[r"^disk_record_count=0x1$", r"^disk_signature_count=0x1$", r"^disk_signature0=0x5e7b00d1$"])
case("disk_plain", cmdline="quiet", qemu=["-drive", "file=@DIR@/disk_plain.img,format=raw,if=ide,snapshot=on"],
     expect=[r"^disk_record_count=0x1$", r"^disk_signature_count=0x0$", r"^disk_signature0=0xbadf00d$"])
case("edd_off", cmdline="quiet edd=off", qemu=["-drive", "file=@DIR@/disk_marked.img,format=raw,if=ide,snapshot=on"],
     expect=[r"^disk_record_count=0x0$", r"^disk_signature0=0x0$"])
case("edd_skipmbr", cmdline="quiet edd=skipmbr", qemu=["-drive", "file=@DIR@/disk_marked.img,format=raw,if=ide,snapshot=on"],
     expect=[r"^disk_record_count=0x1$", r"^disk_signature0=0x0$"])
case("cpu_486", cmdline="earlyprintk=serial", qemu=["-cpu", "486"], halts=True,
     expect=[r"^This kernel requires an x86-64 CPU, but only detected an i486 CPU\.$",
             r"^Unable to boot - please use a kernel appropriate for your CPU\.$"],
     screen=[r"Unable to boot - please use a kernel appropriate for your CPU\."])
case("cpu_pentium", cmdline="earlyprintk=serial", qemu=["-cpu", "pentium"], halts=True,
     expect=[r"^This kernel requires an x86-64 CPU, but only detected an i586 CPU\.$",
             r"^Unable to boot - please use a kernel appropriate for your CPU\.$"],
     screen=[r"only detected an i586 CPU"])
case("no_signature", image="truncated.img", cmdline="earlyprintk=serial", halts=True,
     reject=[r"No setup signature"], screen=[r"No setup signature found\.\.\."])
