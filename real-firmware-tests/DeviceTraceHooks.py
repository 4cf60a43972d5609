# SPDX-License-Identifier: BSD-2-Clause
# FlashBootWatch.py's hooks for the device-model comparison: QEMU traces its
# device accesses only while the driver's code runs, from the entry to its
# return and from OnEndOfDxe to its return, through the monitor that QEMU's
# gdb stub offers (gdb's "monitor" command). One machine boots once per line
# rate: before each boot the monitor writes the debug level and the line-speed
# byte into CMOS, and after the End-of-DXE notification returns it resets the
# machine, or, after the last boot, ends QEMU.
#
# While the driver runs, the host bridge's configuration window is moved to
# where the driver's build reaches it (OVMF leaves it at 0xB0000000) and the
# host bridge's byte 0xFC holds the boot's platform environment; both are put
# back before the firmware runs on.
#
# Settings (QUARN_DEVICE_*): BOOTS "LINE:ENV,..." (CMOS byte 0x6F and the
# byte 0xFC per boot), LEVEL (CMOS 0x7A-0x7D), WINDOW (the driver's window
# base), EVENTS (QEMU trace events), WORK (a folder for QEMU's log files) and
# RESULT: "uart BOOT comN divisor=0x.. ..." with each UART's registers at the
# driver's entry, and each window's accesses, runs of identical lines folded,
# under a line "window BOOT TAG line=0x.. environment=0x.. seconds=S" (wall
# time since gdb took the machine) and up to "end".
import os
import re
import time

import gdb

_env = os.environ
_BOOTS = [tuple(int(v, 0) for v in b.split(":")) for b in _env["QUARN_DEVICE_BOOTS"].split(",")]
_LEVEL = int(_env["QUARN_DEVICE_LEVEL"], 0)
_WINDOW = int(_env["QUARN_DEVICE_WINDOW"], 0)
_EVENTS = _env["QUARN_DEVICE_EVENTS"].split(",")
_WORK = _env["QUARN_DEVICE_WORK"]
_RESULT = _env["QUARN_DEVICE_RESULT"]

# CMOS through its index and data ports; the host bridge's configuration
# through mechanism #1 (bus 0, device 0, function 0).
_CMOS_INDEX, _CMOS_DATA = 0x70, 0x71
_CMOS_LINE_SPEED, _CMOS_LEVEL = 0x6F, 0x7A
_CONFIG_ADDRESS, _CONFIG_DATA = 0xCF8, 0xCFC
_CONFIG_ENABLE = 0x80000000
_PCIEXBAR = 0x60  # bit 0 enables the window; bits 2-1 zero: 256 MiB
_PLATFORM_ENVIRONMENT = 0xFC

_state = {"return": {}, "saved": None, "window": 0, "open": None, "start": time.monotonic()}
_out = open(_RESULT, "w", buffering=1)


def _monitor(command):
    return gdb.execute("monitor " + command, to_string=True)


def _port_read(port, size):
    text = _monitor("i /%s 0x%x" % (size, port))
    found = re.search(r"=\s*(0x[0-9a-fA-F]+)", text)
    if found is None:
        raise RuntimeError("monitor i 0x%x: %s" % (port, text.strip()))
    return int(found.group(1), 16)


def _port_write(port, size, value):
    _monitor("o /%s 0x%x 0x%x" % (size, port, value))


def _config_read(register, size):
    _port_write(_CONFIG_ADDRESS, "w", _CONFIG_ENABLE | (register & ~3))
    return _port_read(_CONFIG_DATA + (register & 3), size)


def _config_write(register, size, value):
    _port_write(_CONFIG_ADDRESS, "w", _CONFIG_ENABLE | (register & ~3))
    _port_write(_CONFIG_DATA + (register & 3), size, value)


def _set_cmos(boot):
    line, _ = _BOOTS[boot - 1]
    for i in range(4):
        _port_write(_CMOS_INDEX, "b", _CMOS_LEVEL + i)
        _port_write(_CMOS_DATA, "b", (_LEVEL >> (8 * i)) & 0xFF)
    _port_write(_CMOS_INDEX, "b", _CMOS_LINE_SPEED)
    _port_write(_CMOS_DATA, "b", line)


def _register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


def _uart_state(boot):
    """Each UART's registers as the driver will meet them, read without side
    effects (IER is 0, so reading IIR clears nothing; the divisor latch is
    opened and LCR put back)."""
    for name, base in (("com1", 0x3F8), ("com2", 0x2F8)):
        lcr = _port_read(base + 3, "b")
        fields = {"lcr": lcr, "ier": _port_read(base + 1, "b"), "iir": _port_read(base + 2, "b"),
                  "mcr": _port_read(base + 4, "b"), "lsr": _port_read(base + 5, "b")}
        _port_write(base + 3, "b", lcr | 0x80)
        fields["divisor"] = _port_read(base, "b") | _port_read(base + 1, "b") << 8
        _port_write(base + 3, "b", lcr)
        _out.write("uart %d %s %s\n" % (boot, name, " ".join(
            "%s=0x%x" % item for item in sorted(fields.items()))))


def _open_window(tag, boot, stops):
    _, environment = _BOOTS[boot - 1]
    if tag == "entry":
        _uart_state(boot)
    latch = _port_read(_CONFIG_ADDRESS, "w")
    bar = _config_read(_PCIEXBAR, "w")
    byte = _config_read(_PLATFORM_ENVIRONMENT, "b")
    _config_write(_PCIEXBAR, "w", _WINDOW | 1)
    _config_write(_PLATFORM_ENVIRONMENT, "b", environment)
    _port_write(_CONFIG_ADDRESS, "w", latch)
    _state["saved"] = (latch, bar, byte)
    _state["window"] += 1
    name = os.path.join(_WORK, "window-%d.log" % _state["window"])
    _state["file"] = name
    _state["header"] = "window %d %s line=0x%02x environment=0x%02x seconds=%.1f" % (
        boot, tag, _BOOTS[boot - 1][0], environment, time.monotonic() - _state["start"])
    _monitor("logfile " + name)
    for event in _EVENTS:
        _monitor("trace-event %s on" % event)
    rsp = _register("rsp")
    caller = int.from_bytes(bytes(gdb.selected_inferior().read_memory(rsp, 8)), "little")
    _state["return"][tag + "-return"] = rsp + 8
    stops.hard(caller, tag + "-return")


def _close_window(tag):
    for event in _EVENTS:
        _monitor("trace-event %s off" % event)
    # A new log file closes the window's, so that all of it is on disk.
    _monitor("logfile " + os.path.join(_WORK, "idle.log"))
    latch, bar, byte = _state["saved"]
    _config_write(_PLATFORM_ENVIRONMENT, "b", byte)
    _config_write(_PCIEXBAR, "w", bar)
    _port_write(_CONFIG_ADDRESS, "w", latch)
    _out.write(_state["header"] + "\n")
    last, count = None, 0
    with open(_state["file"]) as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line == last:
                count += 1
                continue
            if last is not None:
                _out.write("%d %s\n" % (count, last))
            last, count = line, 1
    if last is not None:
        _out.write("%d %s\n" % (count, last))
    _out.write("end\n")
    os.remove(_state["file"])


def _ending_qemu_on_error(hook):
    """A hook that fails ends QEMU at once: the watcher records the error, and
    the machine must not run on to the boot's time limit."""

    def guarded(*arguments):
        try:
            hook(*arguments)
        except Exception:
            try:
                _monitor("quit")
            except gdb.error:
                pass
            raise

    return guarded


@_ending_qemu_on_error
def connected():
    _state["start"] = time.monotonic()
    _set_cmos(1)


@_ending_qemu_on_error
def stopped(tag, boot, stops):
    if tag in ("entry", "end-of-dxe"):
        # QEMU reports a breakpoint again when an interrupt came first: the
        # handler ran and returned to the same instruction. The window is open.
        if _state["open"] != tag:
            _open_window(tag, boot, stops)
            _state["open"] = tag
        return
    expected = _state["return"].get(tag)
    if expected is None or _register("rsp") != expected:
        return  # not ours, or a deeper return through the same place
    for point in [p for p in stops.points if p.tag == tag]:
        point.delete()
        stops.points.remove(point)
    _close_window(tag)
    _state["open"] = None
    if tag == "end-of-dxe-return":
        if boot < len(_BOOTS):
            _set_cmos(boot + 1)
            _monitor("system_reset")
        else:
            _out.close()
            try:
                _monitor("quit")
            except gdb.error:
                pass  # QEMU is gone, and gdb's connection with it
