# SPDX-License-Identifier: BSD-2-Clause
# Watches a flash boot of OVMF from outside, through QEMU's gdb stub: finds
# where the firmware's DXE core loads QuarnDxe and records, per boot, each
# call of its entry point and of OnEndOfDxe with the return address (the
# caller) and how much each serial port had received by then. Nothing in the
# driver helps; the chain of stops is:
#   the SEC phase reading the last byte of the compressed volume in flash
#   (a new boot) -> the system table pointer written at a 4 MiB boundary
#   (early DXE) -> the DXE volume found in memory -> the DXE core reading
#   QuarnDxe's PE32 image out of it -> the debug image table gaining the
#   driver's entry -> hardware breakpoints on the entry and on OnEndOfDxe.
# Once the driver is loaded, quarn-flash-plan gives the add-symbol-file line
# for its load address (the rule quarn-board uses, written once), and gdb
# loads QuarnDxe.debug there: each stop then records the function gdb names
# and, at OnEndOfDxe, the debug level gdb reads through the symbol file.
# Run by gdb -batch -x; its settings come from QUARN_WATCH_* variables and its
# findings go, one record a line, to QUARN_WATCH_RESULT. With
# QUARN_WATCH_MODE=attach (scripts/run.sh --firmware --gdb) it stops at the
# driver's entry instead, symbols loaded, and leaves gdb to the person.
import os
import struct
import subprocess
import time
import uuid

import gdb

env = os.environ
SOCKET = env["QUARN_WATCH_SOCKET"]
RESULT = env.get("QUARN_WATCH_RESULT", os.devnull)
ATTACH = env.get("QUARN_WATCH_MODE", "record") == "attach"
# quarn-flash-plan and the shipped image: the symbol file lies beside it.
SYMBOL_TOOL = env.get("QUARN_WATCH_SYMBOL_TOOL")
IMAGE = env.get("QUARN_WATCH_IMAGE")
COM = [env["QUARN_WATCH_COM1"], env["QUARN_WATCH_COM2"]]
VOLUME_NAME = uuid.UUID(env["QUARN_WATCH_VOLUME"]).bytes_le
FILE_GUID_TEXT = env["QUARN_WATCH_FILE"].upper()
PE_IN_VOLUME = int(env["QUARN_WATCH_PE_OFFSET"], 0)  # the PE32 image's first byte
ENTRY = env["QUARN_WATCH_ENTRY"]
ENTRY_RVA = int(env["QUARN_WATCH_ENTRY_RVA"], 0)
END_OF_DXE_RVA = int(env["QUARN_WATCH_END_OF_DXE_RVA"], 0)
MEMORY_TOP = int(env.get("QUARN_WATCH_MEMORY_TOP", "0x10000000"), 0)

# Read once per boot, while SEC decompresses the volumes out of flash.
BOOT_MARK = int(env["QUARN_WATCH_BOOT_MARK"], 0)
SYSTEM_TABLE_POINTER = b"IBI SYST"
SYSTEM_TABLE_ALIGNMENT = 4 << 20
DEBUG_IMAGE_INFO_TABLE = uuid.UUID("49152E77-1ADA-4764-B7A2-7AFEFED95E8B").bytes_le
VOLUME_EXT_NAME = 0x60  # where OVMF's volumes keep their name (extension header)
PE_PROBE = 0x40         # a byte of the PE image that only a full copy reads
# EFI_LOADED_IMAGE_PROTOCOL fields and the firmware-file device-path node.
LOADED_IMAGE_FILE_PATH, LOADED_IMAGE_BASE, LOADED_IMAGE_SIZE = 32, 64, 72
MEDIA_PATH, MEDIA_FV_FILE = 4, 6

out = open(RESULT, "w", buffering=1)
inferior = None


def record(*words):
    out.write(" ".join(str(w) for w in words) + "\n")


def read(address, length):
    return bytes(inferior.read_memory(address, length))


def u64(address):
    return struct.unpack("<Q", read(address, 8))[0]


def u32(address):
    return struct.unpack("<I", read(address, 4))[0]


def serial():
    return ["com%d=%d" % (i + 1, os.path.getsize(p) if os.path.exists(p) else 0)
            for i, p in enumerate(COM)]


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


class Point(gdb.Breakpoint):
    """A breakpoint that carries the name of the stage it belongs to."""

    def __init__(self, location, tag, **kind):
        super().__init__(location, internal=True, **kind)
        self.tag = tag


class Stops:
    """The breakpoints of the stage a boot is in; each stop names its own."""

    def __init__(self):
        self.points = []

    def drop(self):
        for point in self.points:
            if point.is_valid():
                point.delete()
        self.points = []

    def clear(self):
        self.drop()
        self.watch(BOOT_MARK, 1, "boot", gdb.WP_READ)

    def hard(self, address, tag):
        self.points.append(Point("*0x%x" % address, tag, type=gdb.BP_HARDWARE_BREAKPOINT))

    def watch(self, address, length, tag, kind):
        expr = "*(unsigned char(*)[%d])0x%x" % (length, address)
        self.points.append(Point(expr, tag, type=gdb.BP_WATCHPOINT, wp_class=kind))


def find_system_table():
    for slot in range(MEMORY_TOP - SYSTEM_TABLE_ALIGNMENT, 0, -SYSTEM_TABLE_ALIGNMENT):
        if read(slot, 8) == SYSTEM_TABLE_POINTER:
            table = u64(slot + 8)
            if table:
                return table
    return None


def find_volume():
    # Memory-mapped volumes are block-aligned; try coarse steps first.
    for step in (0x10000, 0x1000):
        for base in range(0, MEMORY_TOP, step):
            if read(base + VOLUME_EXT_NAME, 16) == VOLUME_NAME and read(base + 40, 4) == b"_FVH":
                return base
    return None


def debug_images(system_table):
    count, tables = u64(system_table + 104), u64(system_table + 112)
    for i in range(count):
        if read(tables + 24 * i, 16) == DEBUG_IMAGE_INFO_TABLE:
            header = u64(tables + 24 * i + 16)
            return header
    return None


def image_entries(header):
    """(loaded image, base, size, first node of its file path) per image."""
    size, array = u32(header + 4), u64(header + 8)
    entries = []
    for i in range(size):
        info = u64(array + 8 * i)
        if not info:
            continue
        loaded = u64(info + 8)
        if not loaded:
            continue
        path = u64(loaded + LOADED_IMAGE_FILE_PATH)
        node = read(path, 20) if path else b""
        entries.append((loaded, u64(loaded + LOADED_IMAGE_BASE),
                        u64(loaded + LOADED_IMAGE_SIZE), node))
    return entries


def fv_file(node):
    if len(node) == 20 and node[0] == MEDIA_PATH and node[1] == MEDIA_FV_FILE:
        return str(uuid.UUID(bytes_le=node[4:20])).upper()
    return None


def image_of(address, images):
    """The image holding an address: its file name, or its place in the table."""
    for index, (loaded, base, size, node) in enumerate(images):
        if base <= address < base + size:
            return fv_file(node) or "image-%d" % index
    return "none"


def backtrace():
    try:
        text = gdb.execute("bt 4", to_string=True)
    except gdb.error as error:
        text = str(error)
    return "|".join(line.strip() for line in text.splitlines())


def symbol_line(base):
    """The add-symbol-file line for the driver at base, or None without a tool."""
    if not SYMBOL_TOOL or not IMAGE:
        return None
    done = subprocess.run([SYMBOL_TOOL, "symbol-line", IMAGE, "0x%x" % base],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("quarn-flash-plan: " + done.stderr.strip())
    return done.stdout.strip()


def symbol_of(address):
    """The function gdb names for an address: "OnEndOfDxe", "OnEndOfDxe+4", "none"."""
    text = gdb.execute("info symbol 0x%x" % address, to_string=True).strip()
    if text.startswith("No symbol"):
        return "none"
    name = text.split(" in section ")[0]
    return name.replace(" + ", "+")


def address_of(function):
    try:
        return "0x%x" % int(gdb.parse_and_eval("(unsigned long long)&" + function))
    except gdb.error:
        return "none"


def linker_symbol(name):
    """Where the symbol file's own symbol table (not DWARF) puts a name: what
    the line's `-s .data` places, since gdb moves DWARF with .text."""
    for line in gdb.execute("maint print msymbols", to_string=True).splitlines():
        words = line.split()
        if len(words) >= 4 and words[3] == name:
            return words[2]
    return "none"


def debug_level():
    try:
        return "0x%x" % (int(gdb.parse_and_eval("mCurrentDebugLevel")) & 0xFFFFFFFF)
    except gdb.error:
        return "none"


def main():
    global inferior
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set architecture i386:x86-64")
    gdb.execute("set remote hardware-watchpoint-limit -1")
    if ATTACH:
        # The stops on the way are the watcher's, not the person's: they
        # would fill the screen with watchpoint reports.
        gdb.write("Following the firmware to QuarnDxe's entry...\n")
        gdb.execute("set logging file " + os.devnull)
        gdb.execute("set logging redirect on")
        gdb.execute("set logging enabled on")
        gdb.execute("set suppress-cli-notifications on")
    deadline = time.time() + 10
    while True:
        try:
            gdb.execute("target remote " + SOCKET, to_string=True)
            break
        except gdb.error:
            if time.time() > deadline:
                record("error cannot-connect")
                return
            time.sleep(0.05)
    inferior = gdb.selected_inferior()

    stopped = []
    gdb.events.stop.connect(
        lambda event: stopped.extend(getattr(event, "breakpoints", [])))

    stops = Stops()
    boot = 0
    system_table = None
    debug_header = None
    driver = None
    symbols = None  # the add-symbol-file line gdb holds

    def start_boot():
        nonlocal boot, system_table, debug_header, driver
        boot += 1
        system_table = debug_header = driver = None
        # Memory keeps the last boot's system table pointer across a warm
        # reset; wiping its signature makes the new boot's write a change.
        for slot in range(SYSTEM_TABLE_ALIGNMENT, MEMORY_TOP, SYSTEM_TABLE_ALIGNMENT):
            if read(slot, 8) == SYSTEM_TABLE_POINTER:
                inferior.write_memory(slot, b"\0" * 8)
        stops.clear()
        record("boot", boot, "start", *serial())
        for slot in range(SYSTEM_TABLE_ALIGNMENT, MEMORY_TOP, SYSTEM_TABLE_ALIGNMENT):
            stops.watch(slot, 16, "system-table", gdb.WP_WRITE)

    stops.clear()
    while True:
        del stopped[:]
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error as error:
            record("end", str(error).replace("\n", " "))
            break
        if not inferior.is_valid() or inferior.pid == 0:
            record("end exited")
            break
        tags = [getattr(p, "tag", "") for p in stopped]
        if "boot" in tags:
            if system_table is not None or boot == 0:
                start_boot()
            continue
        if "system-table" in tags:
            system_table = find_system_table()
            if system_table is None:
                continue  # another write to a slot, or the pointer is not complete yet
            volume = find_volume()
            record("boot", boot, "system-table", "table=0x%x" % system_table,
                   "volume=" + ("0x%x" % volume if volume is not None else "none"))
            stops.clear()
            if volume is not None:
                stops.watch(volume + PE_IN_VOLUME + PE_PROBE, 1, "read-image", gdb.WP_READ)
            continue
        if "read-image" in tags:
            debug_header = debug_images(system_table)
            record("boot", boot, "read-image", "rip=0x%x" % register("rip"),
                   "debug-table=0x%x" % (debug_header or 0))
            stops.clear()
            if debug_header:
                stops.watch(debug_header, 16, "debug-table", gdb.WP_WRITE)
            continue
        if "debug-table" in tags:
            images = image_entries(debug_header)
            for loaded, base, size, node in images:
                if fv_file(node) == FILE_GUID_TEXT:
                    driver = (base, size)
            if driver is None:
                continue
            record("boot", boot, "loaded", "base=0x%x" % driver[0], "size=0x%x" % driver[1],
                   "images=%d" % len(images))
            line = symbol_line(driver[0])
            if line is not None and line != symbols:
                if symbols is not None:
                    gdb.execute("remove-symbol-file " + symbols.split()[1], to_string=True)
                gdb.execute(line, to_string=True)
                symbols = line
            if line is not None:
                record("boot", boot, "symbol-file", line)
            stops.clear()
            stops.hard(driver[0] + ENTRY_RVA, "entry")
            stops.hard(driver[0] + END_OF_DXE_RVA, "end-of-dxe")
            continue
        for tag, function in (("entry", ENTRY), ("end-of-dxe", "OnEndOfDxe")):
            if tag in tags:
                caller = u64(register("rsp"))
                rip = register("rip")
                seen = []
                if symbols is not None:
                    seen = ["rip=0x%x" % rip, "symbol=" + symbol_of(rip),
                            "named=" + address_of(function)]
                    if tag == "end-of-dxe":
                        seen += ["level=" + debug_level(),
                                 "variable=" + address_of("mCurrentDebugLevel"),
                                 "linked=" + linker_symbol("mCurrentDebugLevel")]
                record("boot", boot, tag, "caller=0x%x" % caller,
                       "in=" + image_of(caller, image_entries(debug_header)), *serial(),
                       *seen, "bt=" + backtrace())
                if ATTACH and tag == "entry":
                    stops.drop()
                    attached(symbols)
                    return
    out.close()


def quiet_off():
    if ATTACH:
        gdb.execute("set logging enabled off")
        gdb.execute("set logging redirect off")
        gdb.execute("set suppress-cli-notifications off")


def attached(line):
    """Says where gdb stands, for a person at the prompt."""
    quiet_off()
    gdb.write("\nQuarnDxe: stopped at its entry in the firmware, symbols loaded:\n")
    if line is not None:
        gdb.write("  " + line + "\n")
    gdb.write("Next: break DebugPrint, break OnEndOfDxe, continue, ...\n")
    gdb.execute("frame")


try:
    main()
except Exception as error:  # a record for the harness rather than a gdb traceback
    record("error", type(error).__name__, str(error).replace("\n", " "))
    quiet_off()
    if ATTACH:
        gdb.write("QuarnDxe not reached: %s: %s\n" % (type(error).__name__, error))
