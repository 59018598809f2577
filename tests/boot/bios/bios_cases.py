# The SeaBIOS matrix: QEMU -kernel boots of the real bootimage to the probe
# kernel (the default image), and of the setup with the stand-in 32-bit
# entry (image "handover") where only that shows what is checked.
# expect/reject: COM1 lines (probe report, setup messages with
# earlyprintk=serial); page: the page report (bios_page_report or the stub);
# screen: text rows. QEMU loads the real-mode part at 0x10000 and always
# passes a command line (at 0x20000, empty without -append).
import struct
import zlib

MARKED = ["-drive", "file=@DIR@/disk_marked.img,format=raw,if=ide,snapshot=on"]
PLAIN = ["-drive", "file=@DIR@/disk_plain.img,format=raw,if=ide,snapshot=on"]
PROBING = r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"
MENU = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
PROMPT = 'Enter a video mode or "scan" to scan for additional modes: '
UNFIT = r"^Unable to boot - please use a kernel appropriate for your CPU\.$"

# --- memory: ranges and sizes as SeaBIOS answers them -----------------------
case("default", cmdline="", expect=[r"^cmdline_address=0x20000$", r"^cmdline=$", r"^memory_range_count=7$"],
     page=[r"^display_mode_request=0xffff$", r"^video_mode=0x3$", r"^text_columns=0x50$", r"^text_rows=0x19$",
           r"^memory_range=0x0,0x9fc00,0x1$", r"^memory_range=0x100000,0x7ee0000,0x1$",
           r"^extended_memory_kib=0x1fb80$", r"^legacy_memory_kib=0xfc00$", r"^cpu_speed_eax=0x",
           r"^edid_0=0xffffffffffff00$", r"^disk_record_count=0x0$", r"^load_flag_bits=0x8[13]$"],
     screen=[PROBING[1:], r"^Booting from ROM\.\.\.$"], reject=[r"early console"])
case("mem_512", cmdline="quiet", qemu=["-m", "512"],
     page=[r"^extended_memory_kib=0x7fb80$", r"^memory_range=0x100000,0x1fee0000,0x1$",
           r"^memory_range=0x0,0x9fc00,0x1$", r"^legacy_memory_kib=0xfc00$"])
case("mem_4g", cmdline="quiet", qemu=["-m", "4G"],
     page=[r"^memory_range=0x100000000,0x40000000,0x1$", r"^memory_range=0x100000,0xbfee0000,0x1$",
           r"^legacy_memory_kib=0xfc00$", r"^extended_memory_kib=0x2ffb80$"])
# Too small for the kernel proper: the stand-in shows what E801 and 88h said.
case("mem_8", image="handover", cmdline="quiet", qemu=["-m", "8"],
     page=[r"^extended_memory_kib=0x1b80$", r"^legacy_memory_kib=0x1b80$"])

# Five separate memmap= options, the last over the only free place: it
# cannot be stored, so the kernel proper stays at its fixed address.
RESERVED = [(0x2000000, 0x2000000), (0x4000000, 0x2000000), (0x6000000, 0x1000000), (0x7000000, 0x1000000),
            (0x1800000, 0x800000)]
case("memmap_five_options", cmdline="earlyprintk=serial " + " ".join("memmap=%dM$%#x" % (n >> 20, s) for s, n in RESERVED),
     expect=[r"^Physical KASLR disabled: no suitable memory region!$", r"^phys_base=0x1000000$"],
     clear_of=RESERVED)

# --- console and command line ---------------------------------------------
# Longer than the header's 2047 bytes: the loader's string is handed on
# whole, and a word behind the limit still counts.
case("cmdline_beyond_limit", cmdline="quiet " + "x" * 3000 + " nokaslr",
     expect=[r"^cmdline=quiet x{3000} nokaslr$", r"^virt_base=0xffffffff81000000$", r"^load_flag_bits=0x81$"])
case("debug", cmdline="earlyprintk=serial,ttyS0,115200 debug",
     expect=[r"^early console in setup code$", PROBING, r"^cmdline=earlyprintk=serial,ttyS0,115200 debug$"])
case("quiet", cmdline="earlyprintk=serial quiet", reject=[r"Probing EDD", r"early console"],
     screen_reject=[r"Probing EDD"], expect=[r"^cmdline=earlyprintk=serial quiet$"])

# --- adapters and modes ---------------------------------------------------
case("vga_cirrus", cmdline="quiet", qemu=["-vga", "cirrus"],
     page=[r"^video_mode=0x3$", r"^text_rows=0x19$", r"^display_type=0x1$"], screen=[r"^Booting from ROM"])
case("vga_none", cmdline="quiet", qemu=["-vga", "none"], expect=[r"^probe=done$"])
case("vga_normal", cmdline="quiet vga=normal", page=[r"^text_rows=0x19$", r"^display_mode_request=0xffff$"],
     screen=[r"^Booting from ROM"])
# 80x50: the old 25 rows come back on top, the rest blank, the cursor kept.
case("vga_ext", cmdline="quiet vga=ext",
     page=[r"^text_rows=0x32$", r"^display_mode_request=0xfffe$", r"^font_height=0x8$", r"^cursor=0x800$"],
     expect=[r"^text_rows=50$"], screen=[r"^Booting from ROM"])
case("vga_0f01", cmdline="quiet vga=0x0F01", page=[r"^text_rows=0x32$", r"^display_mode_request=0xf01$",
     r"^font_height=0x8$"])
case("vga_8f01", cmdline="quiet vga=0x8F01", page=[r"^text_rows=0x32$", r"^display_mode_request=0x8f01$",
     r"^font_height=0x8$"])
case("vga_317", cmdline="quiet vga=0x317",
     expect=[r"^display_type=0x23$", r"^fb_width=1024$", r"^fb_height=768$", r"^fb_bits_per_pixel=16$",
             r"^fb_line_length=0x800$", r"^fb_base=0x[1-9a-f][0-9a-f]{7}$"],
     page=[r"^display_mode_request=0x317$"])
case("vga_undefined", cmdline="earlyprintk=serial quiet vga=0x0F09",
     keys=[(MENU, ["spc"])], expect=[r"^Undefined video mode number: f09$"],
     page=[r"^display_mode_request=0xf04$"])
case("vga_ask_space", cmdline="earlyprintk=serial quiet vga=ask", keys=[(MENU, ["spc"])],
     expect=[MENU], page=[r"^display_mode_request=0xf04$", r"^text_rows=0x19$"])
# ENTER, then "1": the second listed mode, VGA 80x50. With the VESA modes
# there are more than 19, three to a line.
case("vga_ask_menu", cmdline="earlyprintk=serial quiet vga=ask", keys=[(MENU, ["ret"]), (PROMPT, ["1", "ret"])],
     expect=[r"^(Mode: Resolution:  Type: ){3}$", r"^0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02 ",
             r"^[0-9a-z] 3[0-9A-F]{2} +[0-9]+x[0-9]+x(8|16|24|32) +VESA  "],
     page=[r"^display_mode_request=0x1$", r"^text_rows=0x32$"], screen=[r"^Booting from ROM"],
     screen_reject=[r"Mode: Resolution"])
# "scan" probes the BIOS modes and lists again; then a mode by its number.
case("vga_ask_scan", cmdline="earlyprintk=serial quiet vga=ask",
     keys=[(MENU, ["ret"]), (PROMPT, ["s", "c", "a", "n", "ret"]), (PROMPT, ["f", "0", "1", "ret"])],
     expect=[r"scan for additional modes: scan$", r"scan for additional modes: f01$"],
     page=[r"^display_mode_request=0xf01$", r"^text_rows=0x32$"], timeout=60)

# --- disks: signatures and the edd option ---------------------------------
case("disk_marked", cmdline="quiet", qemu=MARKED,
     page=[r"^disk_record_count=0x1$", r"^disk_record_drive=0x80$", r"^disk_signature_count=0x1$",
           r"^disk_signature0=0x5e7b00d1$"])
case("disk_plain", cmdline="quiet", qemu=PLAIN,
     page=[r"^disk_record_count=0x1$", r"^disk_signature_count=0x0$", r"^disk_signature0=0xbadf00d$"])
case("edd_on", cmdline="edd=on", qemu=MARKED,
     page=[r"^disk_record_count=0x1$", r"^disk_signature_count=0x1$"], screen=[PROBING[1:]])
case("edd_off", cmdline="edd=off", qemu=MARKED,
     page=[r"^disk_record_count=0x0$", r"^disk_signature0=0x0$"], screen_reject=[r"Probing EDD"])
case("edd_skipmbr", cmdline="quiet edd=skipmbr", qemu=MARKED,
     page=[r"^disk_record_count=0x1$", r"^disk_signature0=0x0$", r"^disk_signature_count=0x0$"])

# --- encrypted-guest support dormant on processors with and without the
# memory-encryption leaves
case("dormant_epyc", cmdline="quiet", qemu=["-cpu", "EPYC"], expect=[r"^cmdline=quiet$"])
case("dormant_max", cmdline="quiet", qemu=["-cpu", "max"], expect=[r"^cmdline=quiet$"])
case("dormant_intel", cmdline="quiet", qemu=["-cpu", "Icelake-Server"], expect=[r"^cmdline=quiet$"])
# --- trust-domain support dormant on an ordinary guest: the early console's
# port I/O stays native (no TDCALL), the ranges stay as SeaBIOS gave them
case("dormant_td", cmdline="earlyprintk=serial,ttyS0,115200", qemu=["-cpu", "Icelake-Server"],
     no_invalid_opcode=True, expect=[r"^cmdline=earlyprintk=serial,ttyS0,115200$"],
     page=[r"^memory_range=0x0,0x9fc00,0x1$", r"^memory_range=0x100000,0x7ee0000,0x1$"])

# --- a kernel proper with 24 MiB of incompressible read-only data (image
# "noise"): the image's move from 1 MiB to its copy target overlaps all
# that lies behind the payload
NOISE = open(NOISE_DATA, "rb").read() if NOISE_DATA else b""
case("noise", image="noise", cmdline="quiet",
     expect=[r"^noise_size=0x%x$" % len(NOISE), r"^noise_crc32=0x0*%x$" % zlib.crc32(NOISE)])

# --- refusals: the setup halts with its message -----------------------------
case("cpu_486", cmdline="earlyprintk=serial", qemu=["-cpu", "486"], halts="_Z7rm_haltv",
     expect=[r"^This kernel requires an x86-64 CPU, but only detected an i486 CPU\.$", UNFIT],
     screen=[UNFIT[1:]])
case("cpu_pentium", cmdline="earlyprintk=serial", qemu=["-cpu", "pentium"], halts="_Z7rm_haltv",
     expect=[r"^This kernel requires an x86-64 CPU, but only detected an i586 CPU\.$", UNFIT],
     screen=[r"only detected an i586 CPU"])
case("no_signature", image="truncated", cmdline="earlyprintk=serial", halts="rm_halt_loop",
     reject=[r"No setup signature"], screen=[r"No setup signature found\.\.\."])

# --- too little memory for the kernel proper (image "large_bss", 32 MiB of
# uninitialised data): the setup names the area the kernel needs and where
# the usable memory there ends, and halts. At exactly enough it boots, while
# the probe alone fits in 48 MiB. SeaBIOS keeps the top 128 KiB for itself;
# QEMU sizes the memory in 8 KiB steps.
LARGE_FOOTPRINT = struct.unpack_from("<I", open(LARGE_IMAGE, "rb").read(0x264), 0x260)[0] if LARGE_IMAGE else 0
LARGE_END = 0x1000000 + LARGE_FOOTPRINT
JUST_ENOUGH = (LARGE_END + 0x20000 + 0x1fff) & ~0x1fff


def too_little(reach):
    """The setup's two lines, over COM1 and on the screen, and its halt."""
    lines = [r"^The kernel needs 0x%x bytes of memory from 0x1000000 to 0x%x,$" % (LARGE_FOOTPRINT, LARGE_END),
             r"^but usable memory there ends at 0x%x: not enough memory to boot\.$" % reach]
    return dict(image="large_bss", cmdline="earlyprintk=serial", halts="_Z7rm_haltv", expect=lines,
                reject=[r"Probing EDD"], screen=[p[1:] for p in lines])


case("mem_48_large_bss", qemu=["-m", "48"], **too_little(0x2fe0000))
case("mem_8k_short_large_bss", qemu=["-m", "%dK" % ((JUST_ENOUGH - 0x2000) >> 10)],
     **too_little(JUST_ENOUGH - 0x2000 - 0x20000))
case("mem_just_enough_large_bss", image="large_bss", cmdline="quiet", qemu=["-m", "%dK" % (JUST_ENOUGH >> 10)],
     expect=[r"^memory_range_\d+=0x100000,0x%x,1$" % (LARGE_END - 0x100000)])
case("mem_48", cmdline="quiet", qemu=["-m", "48"], expect=[r"^memory_range_\d+=0x100000,0x2ee0000,1$"])

# --- what the stand-in 32-bit entry sees ----------------------------------
case("handover_registers", image="handover", cmdline="",
     expect=[r"^cs=0x10$", r"^ds=0x18$", r"^ss=0x18$", r"^es=0x18$", r"^eflags_if=0x0$", r"^ebx=0x0$",
             r"^ecx=0x0$", r"^edx=0x0$", r"^edi=0x0$", r"^ebp=0x0$", r"^eax=0x100000$", r"^idt_limit=0x0$",
             r"^tr=0x20$", r"^pic_masks=0xfffb$", r"^esi=0x1[0-9a-f]{4}$",
             r"^esp=0x1[0-9a-f]{4}$", r"^a20_on=0x1$", r"^cr0=0x[0-9a-f]*[13579bdf]$"],
     page=[r"^hdr_magic=0x53726448$"])
