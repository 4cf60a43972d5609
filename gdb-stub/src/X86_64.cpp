// SPDX-License-Identifier: BSD-2-Clause
// The target description: one feature for the general registers and the x87
// registers (gdb's x86-64 support wants both in the core feature), one for SSE.
#include "debugger/X86_64.h"

namespace debugger::x86_64 {

namespace {

std::string Build() {
  std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>i386:x86-64</architecture>
<feature name="org.gnu.gdb.i386.core">
<flags id="x86_eflags" size="4">
<field name="CF" start="0" end="0"/><field name="" start="1" end="1"/>
<field name="PF" start="2" end="2"/><field name="AF" start="4" end="4"/>
<field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/>
<field name="TF" start="8" end="8"/><field name="IF" start="9" end="9"/>
<field name="DF" start="10" end="10"/><field name="OF" start="11" end="11"/>
</flags>
)";
  for (unsigned i = 0; i < kRegisterCount; ++i) {
    if (i == kFirstSse) {
      xml += "</feature>\n<feature name=\"org.gnu.gdb.i386.sse\">\n";
    }
    const RegisterInfo& reg = kRegisters[i];
    xml += "<reg name=\"" + std::string(reg.name) + "\" bitsize=\"" + std::to_string(reg.bits) +
           "\" type=\"" + reg.type + "\" regnum=\"" + std::to_string(i) + "\"";
    if (reg.group != nullptr) {
      xml += " group=\"" + std::string(reg.group) + "\"";
    }
    xml += "/>\n";
  }
  xml += "</feature>\n</target>\n";
  return xml;
}

} // namespace

const std::string& TargetXml() {
  static const std::string xml = Build();
  return xml;
}

} // namespace debugger::x86_64
