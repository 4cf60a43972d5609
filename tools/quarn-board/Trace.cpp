// SPDX-License-Identifier: BSD-2-Clause
// Naming the board's accesses: the port or window address picks the device
// (include/Hardware holds every port, register and bit), a little state per
// device (the CMOS and Super I/O index, each UART's DLAB bit) picks the
// register, and the value is decoded into the bits the data sheet names.
#include "Trace.h"

#include <iomanip>
#include <sstream>

#include "Hardware/Cmos.h"
#include "Hardware/HaltPorts.h"
#include "Hardware/PciExpress.h"
#include "Hardware/PlatformEnvironment.h"
#include "Hardware/PmTimer.h"
#include "Hardware/SuperIo.h"
#include "Hardware/Uart16550.h"
#include "host/Hex.h"
#include "runner/Names.h"
#include "simfw/MessageSink.h"

namespace quarn_board {

namespace {

using Json = nlohmann::ordered_json;

std::string H(uint64_t value, int digits = 2) {
  return host::Hex(value, host::HexCase::Upper, digits);
}

// "THRE|TEMT"; bits outside the names as a number; "none" for 0.
std::string Bits(uint64_t value, std::initializer_list<std::pair<uint64_t, const char*>> names) {
  // A name appears only if all of its bits are set, and its bits are then removed, so names listed
  // earlier win where masks overlap. A line status of 0x61 gives THRE and TEMT and leaves 0x01 to
  // be written as a number.
  std::string out;
  for (const auto& [bit, name] : names) {
    // A mask of zero would otherwise match every value.
    if ((value & bit) == bit && bit != 0) {
      out += (out.empty() ? "" : "|") + std::string(name);
      value &= ~bit;
    }
  }
  if (value != 0) {
    out += (out.empty() ? "" : "|") + H(value);
  }
  return out.empty() ? "none" : out;
}

// Returns an empty string for a byte with no printable form; Uart then shows the number alone.
std::string Character(uint8_t byte) {
  switch (byte) {
  case '\r':
    return "'\\r'";
  case '\n':
    return "'\\n'";
  case '\'':
    return "'\\''";
  default:
    break;
  }
  if (byte >= 0x20 && byte < 0x7F) {
    return std::string("'") + char(byte) + "'";
  }
  return "";
}

// DLAB is put in front last, so with both bits set the text starts "DLAB|BREAK|" and the line
// format follows.
std::string LineControl(uint8_t lcr) {
  namespace U = Uart16550;
  std::string out = board::LineFormat(lcr);
  if ((lcr & U::LcrBreak) != 0) {
    out = "BREAK|" + out;
  }
  if ((lcr & U::LcrDlab) != 0) {
    out = "DLAB|" + out;
  }
  return out;
}

// The debug level is spread over several CMOS bytes; b is the byte's place in the level, not its
// CMOS index.
std::string CmosByteName(uint8_t index) {
  for (unsigned b = 0; b < Cmos::DebugLevelBytes; ++b) {
    if (index == Cmos::DebugLevelIndex[b]) {
      return H(index) + " debug level byte " + std::to_string(b);
    }
  }
  if (index == Cmos::LineSpeed) {
    return H(index) + " line speed";
  }
  return H(index);
}

std::string SioRegisterName(uint8_t reg) {
  switch (reg) {
  case SuperIo::LogicalDeviceSelect:
    return "LogicalDeviceSelect";
  case SuperIo::Activate:
    return "Activate";
  case SuperIo::IoBaseHigh:
    return "IoBaseHigh";
  case SuperIo::IoBaseLow:
    return "IoBaseLow";
  case SuperIo::InterruptLevel:
    return "InterruptLevel";
  default:
    return "register " + H(reg);
  }
}

std::string SioDeviceName(uint8_t device) {
  if (device == SuperIo::Com1.LogicalDevice) {
    return "COM1";
  }
  if (device == SuperIo::Com2.LogicalDevice) {
    return "COM2";
  }
  return "device " + std::to_string(device);
}

// Device state that decides what the next access means.
class Decoder {
public:
  // Fills in the entry's device, name and text, and updates the state later accesses are read by.
  // It must therefore see every access in trace order, also those the caller will not show.
  void Decode(const board::Access& a, TraceEntry& e) {
    const bool read = a.dir == board::Dir::Read;
    const std::string arrow = read ? " read → " : " ← ";
    if (a.bus == board::Bus::Memory) {
      Pci(a, e, arrow);
      return;
    }
    const auto port = uint16_t(a.address);
    for (std::size_t u = 0; u < 2; ++u) {
      const uint16_t base = u == 0 ? SuperIo::Com1.IoBase : SuperIo::Com2.IoBase;
      // Each UART takes RegisterCount ports from its base, and the distance from the base is the
      // register number.
      if (port >= base && port < base + Uart16550::RegisterCount) {
        Uart(u, uint8_t(port - base), a, e, arrow);
        return;
      }
    }
    if (port == Cmos::IndexPort || port == Cmos::DataPort) {
      e.device = TraceCmos;
      e.deviceName = "CMOS";
      if (port == Cmos::IndexPort && !read) {
        // Only the index bits are remembered, as the same write also carries the NMI bit: 0x8E
        // selects index 0x0E and masks NMI. Later data port accesses are named by this index.
        cmosIndex_ = uint8_t(a.value & Cmos::IndexMask);
        e.text = "index ← " + H(a.value) + " (" + CmosByteName(cmosIndex_) +
                 ((a.value & Cmos::NmiDisable) != 0 ? ", NMI masked)" : ")");
      } else {
        e.text = "[" + CmosByteName(cmosIndex_) + "]" + arrow + H(a.value);
        // The speed byte is explained on reads and writes alike, since the value is the byte
        // itself either way.
        if (cmosIndex_ == Cmos::LineSpeed) {
          e.text += " (" + std::to_string(Cmos::LineRateFor(uint8_t(a.value))) + " bit/s)";
        }
      }
      return;
    }
    if (port == SuperIo::IndexPort || port == SuperIo::DataPort) {
      e.device = TraceSio;
      e.deviceName = "SIO";
      if (port == SuperIo::IndexPort) {
        // Reading the index port does not change the selection. The text names the register the
        // value stands for, in both directions.
        if (!read) {
          sioIndex_ = uint8_t(a.value);
        }
        e.text = "index" + arrow + H(a.value) + " (" + SioRegisterName(uint8_t(a.value)) + ")";
        return;
      }
      // The device number is remembered before the text is made, so later accesses to per-device
      // registers can be named by it.
      if (!read && sioIndex_ == SuperIo::LogicalDeviceSelect) {
        sioDevice_ = uint8_t(a.value);
      }
      // Registers from FirstDeviceRegister up exist once per logical device and mean nothing
      // without the one selected last; lower registers belong to the whole chip and get no device
      // name.
      e.text = (sioIndex_ >= SuperIo::FirstDeviceRegister ? SioDeviceName(sioDevice_) + " " : "") +
               SioRegisterName(sioIndex_) + arrow + H(a.value);
      if (sioIndex_ == SuperIo::LogicalDeviceSelect) {
        e.text += " (" + SioDeviceName(uint8_t(a.value)) + ")";
      } else if (sioIndex_ == SuperIo::Activate) {
        e.text += (a.value & SuperIo::Active) != 0 ? " (active)" : " (inactive)";
      }
      return;
    }
    if (port == PmTimer::Port) {
      e.device = TraceTimer;
      e.deviceName = "PM timer";
      // The value as read: a port nothing decodes gives all ones, above the
      // counter's 24 bits too, and must not pass for a counter value.
      e.text =
          "counter read → " + H(a.value, (a.value & ~uint64_t(PmTimer::CounterMask)) != 0 ? 8 : 6);
      return;
    }
    if (port == HaltPorts::DelayPort || port == HaltPorts::CodePort ||
        port == HaltPorts::SignaturePort) {
      e.device = TraceHalt;
      e.deviceName = "halt";
      const char* what = port == HaltPorts::DelayPort  ? "delay port"
                         : port == HaltPorts::CodePort ? "code port"
                                                       : "signature port";
      // Two hex digits per byte of the access, so a 16-bit value shows four digits, leading zeros
      // included.
      e.text = std::string(what) + arrow + H(a.value, 2 * a.width);
      return;
    }
    // Ports no branch above claimed keep the plain description, under the TraceOther bit.
    e.device = TraceOther;
    e.deviceName = "port";
    e.text = board::Describe(a);
  }

private:
  void Uart(std::size_t u, uint8_t reg, const board::Access& a, TraceEntry& e,
            const std::string& arrow) {
    namespace U = Uart16550;
    const bool read = a.dir == board::Dir::Read;
    // Taken from the line control value before this access. A write that sets DLAB thus changes
    // the meaning of the following accesses, not its own.
    const bool dlab = (lcr_[u] & U::LcrDlab) != 0;
    const auto value = uint8_t(a.value);
    e.device = TraceUart;
    e.deviceName = u == 0 ? "COM1" : "COM2";
    std::string name, decoded;
    switch (reg) {
    case U::Thr:
      // One offset serves three registers: the divisor's low byte while DLAB is set, otherwise the
      // receive buffer on reads and the transmit register on writes. Only a transmitted byte is
      // shown as a character.
      name = dlab ? "DLL" : (read ? "RBR" : "THR");
      if (!dlab && !read) {
        decoded = Character(value);
      }
      break;
    case U::Ier:
      // With DLAB set this is the divisor's high byte, a plain number, so interrupt names would
      // mislead.
      name = dlab ? "DLM" : "IER";
      if (!dlab) {
        decoded = Bits(value, {{U::IerThrEmpty, "THR_EMPTY"}});
      }
      break;
    case U::Iir: // also FCR
      // The direction alone tells the two registers apart here; DLAB plays no part.
      if (read) {
        name = "IIR";
        decoded = Bits(value, {{U::IirNoInterrupt, "NO_INTERRUPT"},
                               {U::IirFifo64, "FIFO64"},
                               {U::IirFifoStatus, "FIFOS_ON"}});
      } else {
        name = "FCR";
        decoded = Bits(value, {{U::FcrFifoEnable, "FIFO_ENABLE"},
                               {U::FcrRxReset, "RX_RESET"},
                               {U::FcrTxReset, "TX_RESET"},
                               {U::FcrExtendedFifo, "EXTENDED_FIFO"}});
      }
      break;
    case U::Lcr:
      name = "LCR";
      decoded = LineControl(value);
      // Kept on reads too, since a read shows the register's content just as a write sets it. Each
      // UART has its own copy, so DLAB on COM1 does not affect how COM2 is decoded.
      lcr_[u] = value;
      break;
    case U::Mcr:
      name = "MCR";
      decoded = Bits(value, {{U::McrDtr, "DTR"}, {U::McrRts, "RTS"}});
      break;
    case U::Lsr:
      name = "LSR";
      decoded = Bits(value, {{U::LsrThre, "THRE"}, {U::LsrTemt, "TEMT"}});
      break;
    case U::Msr:
      name = "MSR";
      break;
    default:
      name = "SCR";
      break;
    }
    // The number is always shown, with the decoded form only added to it, so no value is lost when
    // a register has no names.
    e.text = name + arrow + H(value) + (decoded.empty() ? "" : " " + decoded);
  }

  void Pci(const board::Access& a, TraceEntry& e, const std::string& arrow) {
    namespace P = PciExpress;
    e.device = TracePci;
    e.deviceName = "PCI";
    // For an address below the window this wraps to a huge number, which is defined for unsigned
    // types; the test on the address itself then rejects it before the offset is used.
    const uint64_t offset = a.address - P::WindowBase;
    if (a.address < P::WindowBase || offset > P::AddressLimit) {
      e.device = TraceOther;
      e.deviceName = "memory";
      e.text = board::Describe(a);
      return;
    }
    std::ostringstream text;
    // The segment is written before std::hex and so is decimal; bus, device and function are hex,
    // as in 0:00:1f.0. The width must be set again for each number because setw lasts for one
    // field only, while the fill and base stay.
    text << ((offset >> P::SegmentShift) & P::SegmentMask) << ":" << std::hex << std::setfill('0')
         << std::setw(2) << ((offset >> P::BusShift) & P::BusMask) << ":" << std::setw(2)
         << ((offset >> P::DeviceShift) & P::DeviceMask) << "." << std::setw(1)
         << ((offset >> P::FunctionShift) & P::FunctionMask);
    // Three digits cover the 4 KiB of configuration space a PCI Express function has, 0x000 to
    // 0xFFF.
    e.text = text.str() + " register " + H(offset & P::RegisterMask, 3) + " (" +
             std::to_string(a.width * 8) + "-bit)" + arrow + H(a.value, 2 * a.width);
    // Only a one-byte access is explained: a wider one also holds the neighbouring registers, so
    // its value could not be compared with Strict.
    if (offset == PlatformEnvironment::Address && a.width == 1) {
      e.text += a.value == PlatformEnvironment::Strict ? " (platform environment: strict)"
                                                       : " (platform environment)";
    }
  }

  // Until the trace shows an index write, data port accesses are named as index 0.
  uint8_t cmosIndex_ = 0, sioIndex_ = 0, sioDevice_ = 0;
  // 8N1 has DLAB clear, so offsets 0 and 1 count as data and interrupt registers until an LCR
  // access says otherwise.
  uint8_t lcr_[2] = {Uart16550::Lcr8N1, Uart16550::Lcr8N1};
};

// Lets a polling loop fold into one line. The text is compared as well as the access because the
// same port and value can mean different registers as the decoder's state changes; the address
// keeps two instructions apart. Calls are never folded.
bool SameLine(const TraceEntry& a, const TraceEntry& b) {
  return !a.service && !b.service && a.access == b.access && a.text == b.text &&
         a.place.address == b.place.address;
}

// An access: the instruction that made it; a call: where it returns to.
std::string PlaceText(const TraceEntry& e) {
  return e.place.address == 0 ? "?" : e.place.Text();
}

} // namespace

namespace {

// A message-sink call as the timeline shows it.
std::string SinkText(const simfw::MessageSink::Call& call) {
  if (const auto* w = std::get_if<simfw::MessageSink::Write>(&call)) {
    std::string text;
    // Escapes whatever would break the line or the quotes, so a message stays on one line. The
    // unsigned type keeps bytes from 0x80 up from turning negative and failing the range tests.
    for (unsigned char c : w->text) {
      if (c == '\r') {
        text += "\\r";
      } else if (c == '\n') {
        text += "\\n";
      } else if (c == '"' || c == '\\') {
        text += std::string("\\") + char(c);
      } else if (c >= 0x20 && c < 0x7F) {
        text += char(c);
      } else {
        // H's own prefix is cut off and replaced by the escape, so byte 0x1B becomes \x1B.
        text += "\\x" + H(c).substr(2);
      }
    }
    // The count is the length the call recorded, not the size of the text here, which escaping
    // makes longer.
    return "message \"" + text + "\" (" + std::to_string(w->length) + " characters)";
  }
  if (const auto* p = std::get_if<simfw::MessageSink::Report>(&call)) {
    return "report code " + H(p->code) + " value " + H(p->value, 0);
  }
  if (const auto* m = std::get_if<simfw::MessageSink::MaskQuery>(&call)) {
    return "mask query, selector " + std::to_string(m->selector);
  }
  // std::get throws if the call holds yet another alternative, so a new kind of call needs its own
  // branch above.
  return "unexpected call of entry " +
         std::to_string(std::get<simfw::MessageSink::Unexpected>(call).entry);
}

} // namespace

// Merges three lists into one: the accesses, the service calls and the sink calls, the last two
// placed by their position in the access trace. Positions must not decrease, since each list is
// walked once and the walk stops at the first position still ahead.
std::vector<TraceEntry> ReadableTrace(const BootReport& r, unsigned devices) {
  std::vector<TraceEntry> out;
  Decoder decoder;
  // Both cursors keep their place between runs of addCalls, so each call is added at most once.
  std::size_t call = 0, sinkCall = 0;
  uint64_t lastTime = 0;
  // Calls made before access `upTo`, boot services first where both came
  // between the same two accesses.
  const auto callEntry = [&](const char* deviceName, const std::vector<Place>& places,
                             std::size_t index, std::string text) {
    TraceEntry e;
    // A call takes the time of the access before it, shown or not, and 0 if there was none.
    e.timeNs = lastTime;
    e.service = true;
    e.device = TraceServices;
    e.deviceName = deviceName;
    // The list of places may be shorter than the list of calls; a call beyond its end keeps the
    // entry's default place.
    if (index < places.size()) {
      e.place = places[index];
    }
    e.text = std::move(text);
    out.push_back(std::move(e));
  };
  const auto addCalls = [&](std::size_t upTo) {
    const bool shown = (devices & TraceServices) != 0;
    // A position counts the accesses made before the call: one with position 3 comes after
    // accesses 0 to 2 and before the one at index 3. The walk also ends where the shorter of the
    // two lists does.
    for (; call < r.calls.size() && call < r.callPositions.size() && r.callPositions[call] <= upTo;
         ++call) {
      if (shown) {
        callEntry("services", r.callPlaces, call,
                  std::string(simfw::ServiceName(r.calls[call].service)) + " → " +
                      runner::StatusName(r.calls[call].status));
      }
    }
    for (; sinkCall < r.sinkCalls.size() && sinkCall < r.sinkPositions.size() &&
           r.sinkPositions[sinkCall] <= upTo;
         ++sinkCall) {
      if (shown) {
        callEntry("sink", r.sinkPlaces, sinkCall, SinkText(r.sinkCalls[sinkCall]));
      }
    }
  };
  for (std::size_t i = 0; i < r.trace.size(); ++i) {
    // Must run before lastTime is updated below, or the calls made ahead of this access would
    // carry its time.
    addCalls(i);
    TraceEntry e;
    e.access = r.trace[i];
    e.timeNs = r.trace[i].timeNs;
    lastTime = e.timeNs;
    if (i < r.accessSites.size()) {
      // Accesses refer to places by index, so the many accesses of one instruction can share a
      // single place.
      e.place = r.sitePlaces.at(r.accessSites[i]);
    }
    decoder.Decode(r.trace[i], e); // every access, so that device state follows
    if ((devices & e.device) == 0) {
      continue;
    }
    // Only shown entries are compared, so hidden accesses do not split a run: status reads with
    // timer reads between them fold together when just the UART is traced, but stay separate when
    // the timer is shown too. The entry keeps the time of the first access, so reads at 100, 200
    // and 300 ns become one line at 100.
    if (!out.empty() && SameLine(out.back(), e)) {
      ++out.back().count;
      continue;
    }
    out.push_back(std::move(e));
  }
  // The largest index takes in every remaining call, including those after the last access and
  // those of a run that made no access.
  addCalls(~std::size_t(0));
  return out;
}

// The raw form lists every access and ignores the device selection; the readable form filters and
// folds through ReadableTrace.
void PrintTraceText(std::ostream& out, const BootReport& r, const TraceSetup& trace) {
  if (trace.raw) {
    out << "Trace (" << r.trace.size() << " accesses):\n";
    for (const board::Access& access : r.trace) {
      out << "  " << std::setw(12) << access.timeNs << " ns  " << board::Describe(access) << "\n";
    }
    return;
  }
  const std::vector<TraceEntry> entries = ReadableTrace(r, trace.devices);
  // The first number is all recorded accesses, the second the lines left after filtering and
  // folding, calls included, so the second can be larger.
  out << "Trace (" << r.trace.size() << " accesses, " << entries.size() << " lines"
      << (trace.devices == TraceAll ? "" : ", only " + TraceText(trace)) << "):\n";
  // The place column fits its longest entry, which takes a pass over all entries before the first
  // line is printed.
  std::size_t width = 4;
  for (const TraceEntry& e : entries) {
    width = std::max(width, PlaceText(e).size());
  }
  for (const TraceEntry& e : entries) {
    // Unlike setw, std::left stays in force, so std::right has to restore the alignment for the
    // next line's time.
    out << "  " << std::setw(12) << e.timeNs << " ns  " << std::left << std::setw(int(width))
        << PlaceText(e) << "  " << std::setw(8) << e.deviceName << std::right << " " << e.text;
    if (e.count > 1) {
      out << "  ×" << e.count;
    }
    out << "\n";
  }
}

// Gives an array in both forms, but with different objects: raw ones hold just the access,
// readable ones add text, place and kind.
Json TraceJson(const BootReport& r, const TraceSetup& trace) {
  Json entries = Json::array();
  if (trace.raw) {
    for (const board::Access& a : r.trace) {
      entries.push_back({{"timeNs", a.timeNs},
                         {"bus", a.bus == board::Bus::Port ? "port" : "memory"},
                         {"dir", a.dir == board::Dir::Read ? "read" : "write"},
                         {"address", a.address},
                         {"width", a.width},
                         {"value", a.value}});
    }
    return entries;
  }
  for (const TraceEntry& e : ReadableTrace(r, trace.devices)) {
    Json j = {{"timeNs", e.timeNs}, {"device", e.deviceName}, {"text", e.text}};
    if (e.service) {
      // The kind is derived from the device name ReadableTrace gave the entry, so renaming "sink"
      // there would turn these entries into "call" here.
      j["kind"] = e.deviceName == "sink" ? "sink" : "call";
      j["returnsTo"] = {
          {"address", e.place.address},
          {"function", e.place.function.empty() ? Json(nullptr) : Json(e.place.function)},
          {"offset", e.place.offset}};
    } else {
      j["kind"] = "access";
      j["count"] = e.count;
      j["code"] = {{"address", e.place.address},
                   {"function", e.place.function.empty() ? Json(nullptr) : Json(e.place.function)},
                   {"offset", e.place.offset}};
      // For a folded entry these fields come from the first access of the run, and count says how
      // many it stands for.
      j["bus"] = e.access.bus == board::Bus::Port ? "port" : "memory";
      j["dir"] = e.access.dir == board::Dir::Read ? "read" : "write";
      j["address"] = e.access.address;
      j["width"] = e.access.width;
      j["value"] = e.access.value;
    }
    entries.push_back(std::move(j));
  }
  return entries;
}

} // namespace quarn_board
