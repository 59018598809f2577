"""Bytes the kernel proper occupies from its physical start, as the image
computes them: the larger of its load extent and the unpacked size, in whole
2 MiB."""
import os
import struct

LOAD_BASE = 0x1000000


def kernel_span(probe_elf, unpacked):
    data = open(probe_elf, "rb").read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    end = 0
    for i in range(phnum):
        p_type, _, _, _, paddr, _, memsz = struct.unpack_from("<IIQQQQQ", data, phoff + i * phentsize)
        if p_type == 1:
            end = max(end, paddr + memsz)
    size = max(end - LOAD_BASE, os.path.getsize(unpacked))
    return (size + 0x1fffff) & ~0x1fffff
