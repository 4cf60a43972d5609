#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the seed corpus of image-boot (fuzz/image-boot/corpus/), one file a
scenario, in the input layout ImageBootFuzzer.cpp describes. Rerun it after
changing the layout; the files are kept in the repository."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Board flags (byte 0), line flags (byte 1), the stuck byte (byte 5).
BLANK, COM1_ACTIVE, COM2_ACTIVE, COM1_PROG, COM2_PROG, PCI, NO_SIO, END_OF_DXE = (1 << i for i in range(8))
COM1_STUCK, COM1_STUCK_AFTER, COM2_STUCK, COM2_STUCK_AFTER, BOTH_STUCK = 0x51, 0x52, 0x54, 0x58, 0x5F
FORCE1, FORCE2, NO_PM_TIMER, SINK = 0x10, 0x20, 0x40, 0x80
# Faults: the driver's services by index.
CREATE_EVENT_EX, INSTALL, UNINSTALL, LOCATE, CLOSE_EVENT = range(5)
GET, GET_NULL, SET = 0, 1, 2


def hob_handoff(mode=0):
    return bytes([0, mode])


def hob_generic(level, trailing=None):
    if trailing is None:
        return bytes([1]) + struct.pack("<I", level)
    return bytes([2]) + struct.pack("<II", level, trailing)


def hob_platform(value):
    return bytes([3]) + struct.pack("<Q", value)


def hob_tsc(hz):
    return bytes([4]) + struct.pack("<Q", hz)


def hob_raw(type_, length, body=b""):
    return bytes([5]) + struct.pack("<HBB", type_, length, len(body)) + body


def hob_any(type_, body=b""):
    return bytes([6]) + struct.pack("<HB", type_, len(body)) + body


def hob_end():
    return bytes([7])


def seed(board=COM1_ACTIVE | COM2_ACTIVE, lines=0, stuck=0, pci=0, forced=(0, 0), uarts=((1, 3), (1, 3)),
         level=None, line_speed=None, pairs=(), sink_mask=0, sink_status=0, tables=0, faults=(),
         calls=(), hobs=b""):
    cmos = (1 if level is not None else 0) | (2 if line_speed is not None else 0)
    pair_bytes = bytearray(4)
    for i, (index, value) in enumerate(pairs):
        cmos |= 4 << i
        pair_bytes[2 * i:2 * i + 2] = bytes([index, value])
    data = bytes([board, lines, pci, forced[0], forced[1], stuck])
    for divisor, lcr in uarts:
        data += struct.pack("<HB", divisor, lcr)
    data += bytes([cmos]) + struct.pack("<I", level or 0) + bytes([line_speed or 0]) + pair_bytes
    data += struct.pack("<IB", sink_mask, sink_status) + bytes([tables, len(faults)])
    for service, status, on_call in faults:
        data += bytes([service, status, on_call])
    data += bytes([len(calls)])
    for kind, value in calls:
        data += bytes([kind]) + struct.pack("<Q", value)
    return data + hobs


SEEDS = {
    "default": seed(board=0),
    "uarts-active": seed(),
    "blank-board": seed(board=BLANK),
    "blank-board-active": seed(board=BLANK | COM1_ACTIVE | COM2_ACTIVE),
    "uarts-programmed": seed(board=COM1_ACTIVE | COM2_ACTIVE | COM1_PROG | COM2_PROG),
    "uart-divisor-zero": seed(board=COM1_ACTIVE | COM1_PROG, uarts=((0, 3), (1, 3))),
    "uarts-other-format": seed(board=COM1_ACTIVE | COM2_ACTIVE | COM1_PROG | COM2_PROG,
                               uarts=((12, 0x1B), (0x30, 0x02))),
    "com1-stuck": seed(stuck=COM1_STUCK, level=0x80000040),
    "com2-stuck-after-first": seed(stuck=COM2_STUCK_AFTER, level=0x80000040),
    "no-super-io": seed(board=NO_SIO | COM1_PROG),
    "activate-forced": seed(lines=FORCE1 | FORCE2, forced=(0x01, 0x00)),
    "no-pm-timer": seed(lines=NO_PM_TIMER),
    "pci-byte": seed(board=COM1_ACTIVE | PCI, pci=0x01),
    "pci-byte-ff": seed(board=PCI, pci=0xFF),
    "cmos-all-levels": seed(level=0xFFFFFFFF),
    "cmos-errors-only": seed(level=0x80000000),
    "cmos-line-speed": seed(level=0x80000040, line_speed=0x03),
    "cmos-pairs": seed(pairs=((0x0E, 0xFF), (0x7B, 0x01))),
    "sink-all": seed(lines=SINK, sink_mask=0xFFFFFFFF),
    "sink-report-fails": seed(lines=SINK, sink_mask=0x80000040, sink_status=1,
                              faults=((CREATE_EVENT_EX, 1, 0),)),
    "no-hob-list": seed(tables=1),
    "empty-config-table": seed(tables=2),
    "hob-list-twice": seed(tables=3, hobs=hob_generic(0x40)),
    "no-handoff": seed(tables=4, hobs=hob_generic(0x80000040)),
    "no-end-hob": seed(tables=8, hobs=hob_generic(0x40)),
    "old-revision": seed(tables=0x10),
    "generic-level-hob": seed(hobs=hob_generic(0x80000046)),
    "generic-level-trailing": seed(hobs=hob_generic(0x40, 0xDEADBEEF)),
    "platform-level-hob": seed(hobs=hob_platform(0x80000040)),
    "platform-level-none": seed(hobs=hob_platform(1 << 63) + hob_generic(0x42)),
    "tsc-hob": seed(hobs=hob_tsc(3_000_000_000)),
    "raw-short-hob": seed(hobs=hob_raw(4, 4)),
    "raw-zero-length-hob": seed(hobs=hob_raw(4, 0, b"\x00" * 8)),
    "raw-odd-length-hob": seed(hobs=hob_raw(4, 29, b"\x11" * 29) + hob_generic(0x40)),
    "guid-hob-no-name": seed(hobs=hob_any(4, b"\x01\x02")),
    "other-hobs": seed(hobs=hob_any(2, b"\x00" * 40) + hob_any(3, b"\x00" * 40) + hob_handoff(1)),
    "end-early": seed(hobs=hob_end() + hob_generic(0x40)),
    "fail-create-event": seed(faults=((CREATE_EVENT_EX, 2, 0),)),
    "fail-install": seed(level=0x80000040, faults=((INSTALL, 2, 0),)),
    "fail-locate": seed(lines=SINK, faults=((LOCATE, 4, 0),)),
    "fail-entry-and-uninstall": seed(faults=((CREATE_EVENT_EX, 1, 0), (UNINSTALL, 1, 0))),
    "fail-close-event": seed(board=END_OF_DXE | COM1_ACTIVE, faults=((CLOSE_EVENT, 1, 0),)),
    "end-of-dxe": seed(board=END_OF_DXE | COM1_ACTIVE | COM2_ACTIVE),
    "mask-calls": seed(calls=((GET, 0), (SET, 0x80000046), (GET_NULL, 0))),
    "mask-set-zero": seed(calls=((SET, 0), (GET, 0))),
    "mask-set-wide": seed(calls=((SET, 0xFFFFFFFF00000040), (GET, 0))),
    "stuck-with-asserts": seed(stuck=BOTH_STUCK, lines=SINK, sink_mask=0xFFFFFFFF,
                               level=0xFFFFFFFF, faults=((CREATE_EVENT_EX, 1, 0), (INSTALL, 1, 0))),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as out:
        out.write(data)
