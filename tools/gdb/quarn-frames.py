# Frames of the shipped image for gdb's backtrace. The image carries no
# unwind tables (nothing in it unwinds, and they would cost flash), so gdb
# cannot find a caller by itself. Its functions keep to the x86-64 MS-ABI
# prologue and epilogue forms: pushes of saved registers, one "sub $N,%rsp",
# and the mirror image before the ret. This unwinder reads the prologue from
# the function's start up to the stop, or the epilogue from the stop on,
# and finds the return address and the saved registers from that.
#
# In gdb: source tools/gdb/quarn-frames.py
import re

import gdb
from gdb.unwinder import Unwinder, register_unwinder

_PUSH = re.compile(r"push\s+%(\w+)$")
_SUB = re.compile(r"sub\s+\$0x([0-9a-f]+),%rsp$")
_ADD = re.compile(r"add\s+\$0x([0-9a-f]+),%rsp$")
_POP = re.compile(r"pop\s+%(\w+)$")
# Stores of argument registers to their home slots, which may precede the pushes.
_HOME = re.compile(r"mov\s+%\w+,0x[0-9a-f]+\(%rsp\)$")


class _Id:
    """A frame is its canonical frame address and its function's start."""

    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


def _function_start(pc):
    block = gdb.current_progspace().block_for_pc(pc)
    while block is not None and block.superblock is not None and not (
            block.superblock.is_static or block.superblock.is_global):
        block = block.superblock
    if block is None or block.function is None:
        return None
    return block.start


def _instructions(arch, address, count):
    return arch.disassemble(address, count=count)


def _epilogue(arch, pc):
    """Bytes between rsp and the return address when pc is in an epilogue."""
    offset = None
    for insn in _instructions(arch, pc, 12):
        asm = insn["asm"].strip()
        add = _ADD.match(asm)
        if add and offset is None:
            offset = int(add.group(1), 16)
            continue
        if _POP.match(asm):
            offset = (offset or 0) + 8
            continue
        if asm.startswith("ret") or asm.startswith("jmp"):
            if offset is None and asm.startswith("jmp"):
                return None  # a jump in the body, not a tail call
            return offset or 0
        return None
    return None


def _prologue(arch, start, pc):
    """Bytes pushed and reserved before pc, and where each saved register is."""
    offset, saved = 0, {}
    address = start
    while address < pc:
        insn = _instructions(arch, address, 1)[0]
        asm = insn["asm"].strip()
        push = _PUSH.match(asm)
        sub = _SUB.match(asm)
        if push:
            offset += 8
            saved[push.group(1)] = offset
        elif sub:
            offset += int(sub.group(1), 16)
        elif not _HOME.match(asm):
            break
        address += insn["length"]
    return offset, saved


class QuarnFrames(Unwinder):
    def __init__(self):
        super().__init__("quarn-frames")

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("rip"))
        rsp = int(pending_frame.read_register("rsp"))
        u64 = gdb.lookup_type("unsigned long long")
        memory = gdb.selected_inferior()
        start = _function_start(pc)
        if start is None:
            # The HLT that the firmware's calls return to: the outermost frame.
            if memory.read_memory(pc, 1).tobytes() == b"\xf4":
                info = pending_frame.create_unwind_info(
                    _Id(gdb.Value(rsp).cast(u64), gdb.Value(pc).cast(u64)))
                info.add_saved_register("rip", gdb.Value(0).cast(u64))
                info.add_saved_register("rsp", gdb.Value(rsp).cast(u64))
                return info
            return None
        arch = pending_frame.architecture()
        offset = _epilogue(arch, pc)
        saved = {}
        if offset is None:
            offset, saved = _prologue(arch, start, pc)
        cfa = rsp + offset + 8

        def word(address):
            return int.from_bytes(memory.read_memory(address, 8).tobytes(), "little")

        info = pending_frame.create_unwind_info(
            _Id(gdb.Value(cfa).cast(u64), gdb.Value(start).cast(u64)))
        info.add_saved_register("rip", gdb.Value(word(cfa - 8)).cast(u64))
        info.add_saved_register("rsp", gdb.Value(cfa).cast(u64))
        for register, at in saved.items():
            info.add_saved_register(register, gdb.Value(word(cfa - 8 - at)).cast(u64))
        return info


register_unwinder(None, QuarnFrames(), replace=True)
