#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Lines up the data addresses of QuarnDxe.debug with the shipped image.

The debug link of the image carries more section headers and a debug
directory at the end of .text, so its .data lies further from .text than in
QuarnDxe.efi. gdb relocates every address in DWARF by the offset of .text,
which would put the image's variables a few bytes off. This moves each
DW_OP_addr operand that points into the symbol file's .data to where the
shipped image's layout has it relative to .text; code addresses need nothing.
It also writes out the zeros of .data's tail, so that gdb sees the whole section,
and gives the symbol table the names gdb shows for addresses without DWARF
(a string's pointer, a GUID): plain C++ names instead of decorated ones, and
no entries for string literals, whose text gdb prints anyway.

usage: SymbolFileLayout.py SHIPPED.efi LINKED.debug OUTPUT.debug
"""
import struct
import sys

DW_OP_ADDR = 0x03


def sections(pe):
    pe_at = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[pe_at:pe_at + 4] != b"PE\0\0":
        raise SystemExit("not a PE file")
    count, = struct.unpack_from("<H", pe, pe_at + 6)
    symbols, symbol_count = struct.unpack_from("<II", pe, pe_at + 12)
    optional_size, = struct.unpack_from("<H", pe, pe_at + 20)
    image_base, = struct.unpack_from("<Q", pe, pe_at + 24 + 24)
    strings = symbols + 18 * symbol_count
    table = {}
    at = pe_at + 24 + optional_size
    for _ in range(count):
        name = pe[at:at + 8].rstrip(b"\0").decode()
        if name.startswith("/"):  # a long name, in the string table
            start = strings + int(name[1:])
            name = pe[start:pe.index(b"\0", start)].decode()
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", pe, at + 8)
        table[name] = (rva, virtual_size, raw_at, raw_size)
        at += 40
    return image_base, table


def main(shipped_path, linked_path, output_path):
    shipped = open(shipped_path, "rb").read()
    linked = bytearray(open(linked_path, "rb").read())
    _, ship = sections(shipped)
    base, debug = sections(linked)
    delta = (debug[".data"][0] - debug[".text"][0]) - (ship[".data"][0] - ship[".text"][0])
    first = base + debug[".data"][0]
    last = first + debug[".data"][1]
    moved = 0
    for name in (".debug_info", ".debug_loc"):
        if name not in debug or delta == 0:
            continue
        _, _, raw_at, raw_size = debug[name]
        at, end = raw_at, raw_at + raw_size - 9
        while at <= end:
            if linked[at] == DW_OP_ADDR:
                value, = struct.unpack_from("<Q", linked, at + 1)
                if first <= value < last:
                    struct.pack_into("<Q", linked, at + 1, value - delta)
                    moved += 1
                    at += 9
                    continue
            at += 1
    if delta != 0 and moved == 0:
        raise SystemExit("no data address found in the debug information")
    open(output_path, "wb").write(with_plain_symbols(with_whole_data(linked)))


def with_whole_data(pe):
    """The file with .data's zero-filled tail (the merged .bss) written out.

    gdb takes a PE section's extent from its raw data, so a variable in the
    tail would lie outside every section: gdb then finds no symbol for its
    address and warns. Writing the zeros makes the extent the virtual size."""
    pe_at = struct.unpack_from("<I", pe, 0x3C)[0]
    count, = struct.unpack_from("<H", pe, pe_at + 6)
    symbols, = struct.unpack_from("<I", pe, pe_at + 12)
    optional_size, = struct.unpack_from("<H", pe, pe_at + 20)
    file_align, = struct.unpack_from("<I", pe, pe_at + 24 + 36)
    headers = pe_at + 24 + optional_size
    for i in range(count):
        at = headers + 40 * i
        if pe[at:at + 8].rstrip(b"\0") != b".data":
            continue
        virtual_size, _, raw_size, raw_at = struct.unpack_from("<IIII", pe, at + 8)
        whole = (virtual_size + file_align - 1) // file_align * file_align
        if whole <= raw_size:
            return pe
        grow = whole - raw_size
        end = raw_at + raw_size
        for j in range(count):
            other = headers + 40 * j + 20
            pointer, = struct.unpack_from("<I", pe, other)
            if pointer >= end:
                struct.pack_into("<I", pe, other, pointer + grow)
        struct.pack_into("<I", pe, at + 16, whole)
        if symbols >= end:
            struct.pack_into("<I", pe, pe_at + 12, symbols + grow)
        return pe[:end] + bytes(grow) + pe[end:]
    return pe


def plain_name(name):
    """The C++ name of a decorated one ("?ProgramUart@@YAX_KG@Z" ->
    "ProgramUart", "?Table@SuperIo@@3..." -> "SuperIo::Table"); None for a
    string literal ("??_C@..."); the name itself for what it does not know."""
    if name.startswith("??_C@"):
        return None
    if not name.startswith("?") or name.startswith("??"):
        return name
    parts = []
    for part in name[1:].split("@"):
        if part == "":
            break
        if part.startswith("?A"):
            parts.append("(anonymous namespace)")
        elif part[0].isalpha() or part[0] == "_":
            parts.append(part)
        else:  # a template or a back reference: keep the decorated name
            return name
    return "::".join(reversed(parts)) if parts else name


def with_plain_symbols(pe):
    """The file with its COFF symbol table renamed by plain_name.

    lld-link writes the table and its string table at the very end of the
    file, with no auxiliary records; anything else is left as it is. The
    string table also holds the long section names (".debug_info" is "/4"),
    so its strings stay where they are and new names go after them."""
    pe_at = struct.unpack_from("<I", pe, 0x3C)[0]
    symbols, count = struct.unpack_from("<II", pe, pe_at + 12)
    strings = symbols + 18 * count
    if symbols == 0 or strings + 4 > len(pe):
        return pe
    strings_size, = struct.unpack_from("<I", pe, strings)
    if strings + strings_size != len(pe):
        return pe
    entries, names = [], bytearray(pe[strings:])
    for i in range(count):
        entry = bytearray(pe[symbols + 18 * i:symbols + 18 * (i + 1)])
        if entry[17] != 0:  # auxiliary records
            return pe
        if entry[:4] == b"\0\0\0\0":
            at = strings + struct.unpack_from("<I", entry, 4)[0]
            name = pe[at:pe.index(b"\0", at)].decode()
        else:
            name = entry[:8].rstrip(b"\0").decode()
        name = plain_name(name)
        if name is None:
            continue
        encoded = name.encode()
        if len(encoded) <= 8:
            entry[:8] = encoded.ljust(8, b"\0")
        else:
            entry[:8] = struct.pack("<II", 0, len(names))
            names += encoded + b"\0"
        entries.append(bytes(entry))
    struct.pack_into("<I", names, 0, len(names))
    out = bytearray(pe[:symbols])
    struct.pack_into("<I", out, pe_at + 16, len(entries))
    return bytes(out) + b"".join(entries) + bytes(names)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
