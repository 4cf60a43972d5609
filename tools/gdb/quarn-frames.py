# SPDX-License-Identifier: BSD-2-Clause
# Frames of the shipped image for gdb's backtrace. The image carries no
# unwind tables (nothing in it unwinds, and they would cost flash), so gdb
# cannot find a caller by itself. Its functions keep to the x86-64 MS-ABI
# prologue and epilogue forms: stores of argument registers to their home
# slots, pushes of saved registers, one "sub $N,%rsp", and the mirror image
# before the ret. This unwinder decodes those few instructions from the
# function's start up to the stop (or from the stop on, in an epilogue) and
# finds the return address and the saved registers from them.
#
# Below the image's outermost frame (DriverImageEntry, or a notification
# function) lies the firmware: a halt the simulated firmware's calls return
# to, or in real firmware the DXE core, which has no symbols here. Guessed
# frames there would only mislead, so backtraces end at the last frame that
# has a function of the symbol file.
#
# A CHAR8 pointer prints as its address and text, without the name of the
# symbol it happens to point into: a string literal has no name of its own
# in the symbol file, so the name would be the preceding table's.
#
# In gdb: source tools/gdb/quarn-frames.py
import gdb
from gdb.FrameDecorator import FrameDecorator
from gdb.unwinder import Unwinder, register_unwinder

_REGISTERS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
              "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]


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


def _decode(code, at):
    """(kind, value, length) of the instruction at code[at:], for the kinds
    prologues and epilogues use; kind None for anything else."""
    b = code[at:at + 8]
    if len(b) < 1:
        return None, 0, 0
    rex = 0
    if 0x40 <= b[0] <= 0x4F and len(b) > 1:
        rex, b = b[0], b[1:]
    extra = 1 if rex else 0
    op = b[0]
    if 0x50 <= op <= 0x57:
        return "push", _REGISTERS[(op - 0x50) + (8 if rex & 1 else 0)], 1 + extra
    if 0x58 <= op <= 0x5F:
        return "pop", _REGISTERS[(op - 0x58) + (8 if rex & 1 else 0)], 1 + extra
    if rex & 8 and op in (0x83, 0x81) and len(b) > 1 and b[1] in (0xEC, 0xC4):
        size = 1 if op == 0x83 else 4
        if len(b) < 2 + size:
            return None, 0, 0
        value = int.from_bytes(b[2:2 + size], "little", signed=(size == 1))
        return ("sub" if b[1] == 0xEC else "add"), value, 2 + size + extra
    # mov %reg,disp8(%rsp): a home-slot store
    if rex & 8 and op == 0x89 and len(b) > 3 and (b[1] & 0xC7) == 0x44 and b[2] == 0x24:
        return "home", 0, 4 + extra
    if op in (0xC3, 0xC2):
        return "ret", 0, 1 + extra
    if op in (0xE9, 0xEB) or (op == 0xFF and len(b) > 1 and (b[1] & 0x38) == 0x20):
        return "jmp", 0, 0
    return None, 0, 0


class QuarnFrames(Unwinder):
    def __init__(self):
        super().__init__("quarn-frames")

    def __call__(self, pending_frame):
        try:
            return self._unwind(pending_frame)
        except gdb.MemoryError:
            return None

    def _unwind(self, pending_frame):
        pc = int(pending_frame.read_register("rip"))
        rsp = int(pending_frame.read_register("rsp"))
        if pc == 0:
            return None
        u64 = gdb.lookup_type("unsigned long long")
        memory = gdb.selected_inferior()

        def value(number):
            return gdb.Value(number).cast(u64)

        def word(address):
            return int.from_bytes(memory.read_memory(address, 8).tobytes(), "little")

        start = _function_start(pc)
        if start is None:
            # The HLT that the firmware's calls return to: the outermost frame.
            if memory.read_memory(pc, 1).tobytes() == b"\xf4":
                info = pending_frame.create_unwind_info(_Id(value(rsp), value(pc)))
                info.add_saved_register("rip", value(0))
                info.add_saved_register("rsp", value(rsp))
                return info
            return None

        # In an epilogue: what is still to be popped lies above rsp.
        code = memory.read_memory(pc, 64).tobytes()
        offset, at = None, 0
        while at < len(code):
            kind, operand, length = _decode(code, at)
            if kind == "add" and offset is None:
                offset = operand
            elif kind == "pop":
                offset = (offset or 0) + 8
            elif kind in ("ret", "jmp") and (offset is not None or kind == "ret"):
                offset = offset or 0
                break
            else:
                offset = None
                break
            at += length
        saved = {}
        if offset is None:
            offset = 0
            code = memory.read_memory(start, max(0, min(pc - start, 256))).tobytes()
            at = 0
            while at < len(code):
                kind, operand, length = _decode(code, at)
                if kind == "push":
                    offset += 8
                    saved[operand] = offset
                elif kind == "sub":
                    offset += operand
                elif kind != "home":
                    break
                at += length
        cfa = rsp + offset + 8
        info = pending_frame.create_unwind_info(_Id(value(cfa), value(start)))
        info.add_saved_register("rip", value(word(cfa - 8)))
        info.add_saved_register("rsp", value(cfa))
        for register, at in saved.items():
            info.add_saved_register(register, value(word(cfa - 8 - at)))
        return info


class _Named(FrameDecorator):
    """A frame named as gdb's own backtrace names it: "ProgramUart", not the
    symbol's full "ProgramUart(UINTN, UINT16)"."""

    def function(self):
        frame = self.inferior_frame()
        return frame.name() or frame.pc()


class QuarnBacktrace:
    """Passes frames on while they lie in the symbol file's functions; the
    first frame outside them after one inside ends the backtrace. Frames
    outside before the first inside one (a stop in a firmware thunk) stay."""

    def __init__(self):
        self.name = "quarn-backtrace"
        self.priority = 100
        self.enabled = True
        gdb.frame_filters[self.name] = self

    def filter(self, frames):
        inside = False
        for decorator in frames:
            frame = decorator.inferior_frame()
            try:
                named = frame.function() is not None
            except gdb.error:
                named = False
            if inside and not named:
                return
            inside = inside or named
            yield _Named(decorator) if named else decorator


_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\", '"': '\\"'}


class _Text:
    """A CHAR8 pointer: its address and, when it can be read, its text."""

    LIMIT = 200

    def __init__(self, value):
        self.value = value

    def to_string(self):
        address = int(self.value)
        if address == 0:
            return "0x0"
        try:
            text = self.value.string("ascii", "replace", self.LIMIT + 1)
        except (gdb.MemoryError, gdb.error):
            return "0x%x" % address
        text = text.split("\0", 1)[0]
        shown = "".join(_ESCAPES.get(c, c if " " <= c <= "~" else "\\%03o" % (ord(c) & 0xFF))
                        for c in text[:self.LIMIT])
        return '0x%x "%s"%s' % (address, shown, "..." if len(text) > self.LIMIT else "")


def _text_printer(value):
    kind = value.type
    if kind.code == gdb.TYPE_CODE_TYPEDEF:
        kind = kind.strip_typedefs()
    if kind.code == gdb.TYPE_CODE_PTR and kind.target().unqualified().name == "CHAR8":
        return _Text(value)
    return None


register_unwinder(None, QuarnFrames(), replace=True)
QuarnBacktrace()
gdb.pretty_printers = [p for p in gdb.pretty_printers
                       if getattr(p, "__name__", "") != "_text_printer"] + [_text_printer]
