#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Lines up the data addresses of QuarnDxe.debug with the shipped image.

The debug link of the image carries more section headers and a debug
directory at the end of .text, so its .data lies further from .text than in
QuarnDxe.efi. gdb relocates every address in DWARF by the offset of .text,
which would put the image's variables a few bytes off. This moves each
DW_OP_addr operand that points into the symbol file's .data to where the
shipped image's layout has it relative to .text; code addresses need nothing.
It also writes out the zeros of .data's tail, so that gdb sees the whole section.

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
    open(output_path, "wb").write(with_whole_data(linked))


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


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
