// SPDX-License-Identifier: BSD-2-Clause
// The command set of the stub, without any transport: each packet payload
// gives a reply (or none, for c, s, bc, bs and k) and what the processor does next.
// Unknown packets get the empty reply, malformed ones "E01" (bad syntax),
// "E02" (memory outside the target) or "E03" (a watch the target refuses).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "debugger/Target.h"

namespace debugger {

struct Answer {
  std::optional<std::string> reply; // nothing for c, s, bc, bs and k
  std::optional<Resume> resume;     // the processor goes on
  bool detach = false;              // D: the client leaves after the reply
  bool noAck = false;               // QStartNoAckMode accepted, from after this reply
};

// "T05thread:01;swbreak:;" and the like; "replaylog:begin;" at the start of the run.
std::string StopReply(const StopEvent& stop);
std::string ExitReply(int status); // "W01"

class Commands {
public:
  explicit Commands(Target& target) : target_(target) {}
  // The last stop, for '?'.
  void SetLastStop(std::string reply) { lastStop_ = std::move(reply); }
  Answer Handle(std::string_view payload);

private:
  std::string ReadRegisters() const;
  std::string WriteRegisters(std::string_view hex);
  std::string ReadRegister(std::string_view args) const;
  std::string WriteRegister(std::string_view args);
  std::string ReadMemory(std::string_view args) const;
  std::string WriteMemory(std::string_view args, bool binary);
  std::string Point(std::string_view args, bool armed);
  std::string Query(std::string_view payload) const;
  Answer Go(std::string_view args, Resume how);

  Target& target_;
  std::string lastStop_ = "S05";
};

} // namespace debugger
