#!/usr/bin/env python3
"""Turns the decoder's opcode notation into C++ attribute tables.

Notation (one entry per line, '#' starts a comment):
    table <name>             starts a table: primary, 0f, 0f/66, map5/f3, ...
    group <id>[/<prefix>]    starts a group table (entries indexed by ModRM reg)
    <op>[-<op>] <mnemonic> [flag ...]
Opcodes are hex (0-7 in group tables); the mnemonic is for the reader only.
Flags set bits of the attribute word:
    pfx:<p>    prefix class (66 f3 f2 f0 2e 3e 26 64 65 36 67 rex vex2 vex3 evex rex2)
    esc1..3    another opcode byte follows (0x0f, 0x0f 0x38, 0x0f 0x3a)
    g<n>       ModRM group id 1-31
    Ib Iw Id Iq Ap Iz Iv   immediate kind 1-7
    M          a ModRM byte follows
    d64        operand size is 8 bytes in long mode
    +Ib        a second, one-byte immediate follows
    moffs      the immediate is a memory offset of address size
    pv         variants by mandatory prefix in further tables
    vex        valid with a VEX/EVEX prefix
    vexonly    valid only with a VEX/EVEX prefix
    evexonly   valid only with an EVEX prefix
    mk         bit 23 (marked; the decoder does not test it)
    evs        EVEX operand size scalable (W0 with pp 1 gives 2 bytes)
"""
import argparse
import os
import re
import sys
import tempfile

PREFIX_CLASSES = {
    "66": 1, "f3": 2, "f2": 3, "f0": 4, "2e": 5, "3e": 6, "26": 7, "64": 8, "65": 9,
    "36": 10, "67": 11, "rex": 12, "vex2": 13, "vex3": 14, "evex": 15, "rex2": 16,
}
IMMEDIATES = {"Ib": 1, "Iw": 2, "Id": 3, "Iq": 4, "Ap": 5, "Iz": 6, "Iv": 7}
BITS = {
    "M": 1 << 15, "d64": 1 << 16, "+Ib": 1 << 17, "moffs": 1 << 18, "pv": 1 << 19,
    "vex": 1 << 20, "vexonly": 1 << 21, "evexonly": 1 << 22, "mk": 1 << 23, "evs": 1 << 25,
}

# The opcode-map tables in storage order: (name, escape row or None, VEX map, pp).
# 0f, 0f38 and 0f3a serve as VEX/EVEX maps 1-3; a mandatory prefix 66/f3/f2 is
# prefix class 1/2/3 and pp 1/2/3.
SUFFIX_CLASS = {"": 0, "66": 1, "f3": 2, "f2": 3}
OPCODE_TABLES = []
for esc, base in ((1, "0f"), (2, "0f38"), (3, "0f3a")):
    for sfx in ("", "66", "f3", "f2"):
        OPCODE_TABLES.append((base + ("/" + sfx if sfx else ""), esc, esc, SUFFIX_CLASS[sfx]))
for m in (4, 5, 6):
    for sfx in ("", "66", "f3", "f2"):
        OPCODE_TABLES.append((f"map{m}" + ("/" + sfx if sfx else ""), None, m, SUFFIX_CLASS[sfx]))
for sfx in ("", "f3", "f2"):
    OPCODE_TABLES.append(("map7" + ("/" + sfx if sfx else ""), None, 7, SUFFIX_CLASS[sfx]))

# Group tables: id -> prefix suffixes that have a table.
GROUP_TABLES = {}
for g in (4, 5, 6, 7, 8, 9, 13, 14, 27):
    GROUP_TABLES[g] = [""]
GROUP_TABLES[10] = ["", "f2"]
for g in (11, 15):
    GROUP_TABLES[g] = ["", "f3"]
for g in (16, 17, 18, 25, 26):
    GROUP_TABLES[g] = ["", "66"]
GROUP_TABLES[24] = ["", "66", "f3"]
GROUP_TABLES[21] = ["", "66", "f3", "f2"]
GROUP_LIST = [(g, s) for g in sorted(GROUP_TABLES) for s in GROUP_TABLES[g]]


class NotationError(Exception):
    pass


def parse_flags(flags, where):
    word = 0
    for f in flags:
        if f.startswith("pfx:"):
            cls = PREFIX_CLASSES.get(f[4:])
            if cls is None:
                raise NotationError(f"{where}: unknown prefix class {f}")
            word |= cls
        elif re.fullmatch(r"esc[123]", f):
            word |= int(f[3]) << 5
        elif re.fullmatch(r"g\d+", f):
            g = int(f[1:])
            if not 1 <= g <= 31:
                raise NotationError(f"{where}: group id {g} out of range")
            word |= g << 7
        elif f in IMMEDIATES:
            if word & (7 << 12):
                raise NotationError(f"{where}: two immediate kinds")
            word |= IMMEDIATES[f] << 12
        elif f in BITS:
            word |= BITS[f]
        else:
            raise NotationError(f"{where}: unknown flag {f}")
    return word


def parse(path):
    tables = {}  # name -> list of words (None = not written)
    current = None
    with open(path) as fh:
        for lineno, raw in enumerate(fh, 1):
            line = raw.split("#", 1)[0].split()
            where = f"{path}:{lineno}"
            if not line:
                continue
            if line[0] in ("table", "group"):
                if len(line) != 2:
                    raise NotationError(f"{where}: expected '{line[0]} <name>'")
                name = line[0] + " " + line[1]
                if name in tables:
                    raise NotationError(f"{where}: {name} started twice")
                size = 8 if line[0] == "group" else 256
                tables[name] = [None] * size
                current = name
                continue
            if current is None:
                raise NotationError(f"{where}: entry outside a table")
            if len(line) < 2:
                raise NotationError(f"{where}: entry needs a mnemonic")
            m = re.fullmatch(r"([0-9a-f]{1,2})(?:-([0-9a-f]{1,2}))?", line[0])
            if not m:
                raise NotationError(f"{where}: bad opcode {line[0]}")
            lo = int(m.group(1), 16)
            hi = int(m.group(2), 16) if m.group(2) else lo
            entries = tables[current]
            if hi < lo or hi >= len(entries):
                raise NotationError(f"{where}: bad range {line[0]}")
            word = parse_flags(line[2:], where)
            for op in range(lo, hi + 1):
                if entries[op] is not None:
                    raise NotationError(f"{where}: {current} entry {op:#x} written twice")
                entries[op] = word
    return tables


def check_names(tables):
    known = {"table primary"} | {"table " + t[0] for t in OPCODE_TABLES}
    known |= {f"group {g}" + (f"/{s}" if s else "") for g, s in GROUP_LIST}
    for name in tables:
        if name not in known:
            raise NotationError(f"unknown table '{name}'")


def words(tables, name, size):
    entries = tables.get(name, [None] * size)
    return [w or 0 for w in entries]


def overlay(rows):
    """Lays the tables over one another wherever their words agree (mostly
    the zeros at the ends of sparse tables, and identical tables whole), so
    that each is a window of one pool: a look-up through the window reads the
    word its own copy would hold. Densest first, each at the lowest offset
    that fits. Returns the pool and each table's offset."""
    pool, offsets = [], [0] * len(rows)
    for k in sorted(range(len(rows)), key=lambda k: -sum(1 for w in rows[k] if w)):
        row = rows[k]
        at = next(o for o in range(len(pool) + 1)
                  if all(pool[o + i] == w for i, w in enumerate(row[:len(pool) - o])))
        pool.extend(row[len(pool) - at:])
        offsets[k] = at
    for row, at in zip(rows, offsets):
        assert pool[at:at + len(row)] == row
    return pool, offsets


def emit_pool(out, decl, pool):
    out.append(f"{decl}[{len(pool)}] = {{")
    for i in range(0, len(pool), 8):
        out.append("  " + " ".join(f"0x{w:08x}," for w in pool[i:i + 8]))
    out.append("};")


def generate(tables):
    check_names(tables)
    out = [
        "// Generated by tools/opcode_tables/generate.py from the decoder's opcode",
        "// notation. Do not edit.",
        '#include "boot/guest/decoder.h"',
        "",
        "const uint32_t primary_attribute_table[256] = {",
    ]
    prim = words(tables, "table primary", 256)
    for i in range(0, 256, 8):
        out.append("  " + " ".join(f"0x{w:08x}," for w in prim[i:i + 8]))
    out.append("};")
    out.append("")
    maps, map_at = overlay([words(tables, "table " + t[0], 256) for t in OPCODE_TABLES])
    groups, group_at = overlay([words(tables, f"group {g}" + (f"/{s}" if s else ""), 8) for g, s in GROUP_LIST])
    out.append("// Each opcode map is 256 words and each group table 8 words of its pool,")
    out.append("// from the offset its directory entry names; the tables overlap where")
    out.append("// their words agree.")
    out.append("namespace {")
    emit_pool(out, "const uint32_t opcode_map_pool", maps)
    out.append("")
    emit_pool(out, "const uint32_t group_pool", groups)
    out.append("}  // namespace")
    out.append("")
    out.append("void decoder_directories_fill() {")
    for (name, esc, vmap, cls), at in zip(OPCODE_TABLES, map_at):
        if esc is not None:
            out.append(f"  escape_table_directory[{esc}][{cls}] = opcode_map_pool + {at};  // {name}")
        out.append(f"  vex_table_directory[{vmap}][{cls}] = opcode_map_pool + {at};" +
                   ("" if esc is not None else f"  // {name}"))
    for (g, s), at in zip(GROUP_LIST, group_at):
        out.append(f"  group_table_directory[{g}][{SUFFIX_CLASS[s]}] = group_pool + {at};")
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(
        prog="generate.py",
        description="Turns the decoder's opcode notation into the C++ attribute tables the decoder is built with.",
        epilog="Example:\n  generate.py boot/guest/decoder_opcode_map.txt decoder_attribute_tables.cc",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("notation", help="the opcode notation to read")
    ap.add_argument("output", help="writes the generated C++ source here")
    args = ap.parse_args()
    if os.path.exists(args.output) and os.path.exists(args.notation) and os.path.samefile(args.notation, args.output):
        ap.error(f"the output {args.output} is the input {args.notation}")
    try:
        text = generate(parse(args.notation))
    except (NotationError, OSError) as e:
        sys.exit(f"generate.py: error: {e}")
    # written beside the output and renamed, so a failure leaves no half file
    fd, temp = tempfile.mkstemp(prefix=os.path.basename(args.output) + ".tmp-",
                                dir=os.path.dirname(os.path.abspath(args.output)))
    try:
        with os.fdopen(fd, "w") as fh:
            fh.write(text)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temp, 0o666 & ~mask)
        os.replace(temp, args.output)
    except OSError as e:
        os.unlink(temp)
        sys.exit(f"generate.py: error: {e}")


if __name__ == "__main__":
    main()
