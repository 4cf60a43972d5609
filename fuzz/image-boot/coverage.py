#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Which instructions of QuarnDxe.efi a set of inputs ran, by function.

  coverage.py IMAGE.efi IMAGE.map REACHED

REACHED holds image offsets, one hex number a line, as image-boot writes
them with QUARN_IMAGE_BOOT_COVERAGE=FILE. The image's code is disassembled
with objdump up to where its read-only data starts (the map's .rdata);
the breakpoints that pad between functions are not counted. Functions are
named plainly (`WriteDirective`), as quarn-board names them: the map's
decorated names go through llvm-undname."""
import re
import subprocess
import sys


def plain_name(name):
    """The function's name, without its decoration: ?ProgramUart@@YAX_KG@Z -> ProgramUart."""
    if not name.startswith("?") or name.startswith("??"):
        return name
    try:
        lines = subprocess.run(["llvm-undname", name], capture_output=True, text=True,
                               check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return name
    # "NAME", then "char * __cdecl WriteDirective(char *, ...)".
    if len(lines) < 2 or "(" not in lines[1]:
        return name
    declaration = lines[1].split("(")[0].replace("`anonymous namespace'::", "")
    return declaration.split(" __cdecl ")[-1].split()[-1]


def main():
    efi, map_file, reached_file = sys.argv[1:4]
    text = open(map_file).read()
    base = int(re.search(r"Preferred load address is ([0-9a-fA-F]+)", text).group(1), 16)
    rdata = re.search(r"0001:([0-9a-fA-F]+) [0-9a-fA-F]+H \.rdata", text)
    functions = []  # (rva, name)
    for m in re.finditer(r"^ 0001:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]{16})\s", text, re.M):
        functions.append((int(m.group(2), 16) - base, plain_name(m.group(1))))
    functions.sort()
    code_start = functions[0][0]
    code_end = code_start + int(rdata.group(1), 16) if rdata else None
    functions = [f for f in functions if code_end is None or f[0] < code_end]

    instructions = []
    previous = ""
    for line in subprocess.run(["objdump", "-d", efi], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        m = re.match(r"\s+([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*(\S+)", line)
        if not m:
            continue
        rva = int(m.group(1), 16) - base
        mnemonic = m.group(2)
        if code_end is not None and rva >= code_end:
            break
        padding = mnemonic == "int3" and (previous.startswith(("ret", "jmp")) or previous == "int3")
        previous = mnemonic
        if not padding:
            instructions.append(rva)

    reached = {int(line, 16) for line in open(reached_file) if line.strip()}
    total = len(instructions)
    hit = sum(1 for rva in instructions if rva in reached)
    print(f"image instructions reached: {hit} of {total}")
    bounds = [f[0] for f in functions[1:]] + [code_end or 1 << 62]
    unreached = []
    for (start, name), end in zip(functions, bounds):
        own = [rva for rva in instructions if start <= rva < end]
        got = sum(1 for rva in own if rva in reached)
        print(f"  {got:4} of {len(own):4}  {name}")
        if got == 0:
            unreached.append(name)
    print("functions not reached: " + (", ".join(unreached) if unreached else "none"))


if __name__ == "__main__":
    main()
