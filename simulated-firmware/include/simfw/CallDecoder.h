// SPDX-License-Identifier: BSD-2-Clause
// The one argument decoder of the simulated firmware, shared by its
// presentations: a call that reached a service slot or a message-sink entry
// is decoded by the argument kinds of the service list, answered by the core
// (or recorded as unsupported) and its out words written back on success.
// A presentation only says where the arguments and the caller's memory are:
// real pointers for the host build, registers, stack and guest memory for
// the image runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Protocol/MessageSink.h"
#include "simfw/Firmware.h"
#include "simfw/MessageSink.h"

namespace simfw {

// One call as its presentation received it.
class CallFrame {
public:
  // The index-th argument's 64-bit slot in the UEFI calling convention
  // (variadic arguments continue the count), read in increasing order.
  virtual uint64_t Arg(unsigned index) = 0;
  // The caller's memory.
  virtual void Read(uint64_t address, std::span<uint8_t> bytes) = 0;
  virtual void Write(uint64_t address, std::span<const uint8_t> bytes) = 0;
  // A call the firmware cannot take (a list without its end, a missing
  // producer): the presentation stops the caller with this reason.
  [[noreturn]] virtual void Refuse(const char* why) = 0;

protected:
  ~CallFrame() = default;
};

// Answers one call of a boot or runtime service; the result is what the slot
// returns (the status, or RaiseTPL's previous TPL).
uint64_t ServeCall(Firmware& core, Service service, CallFrame& frame);

// The message-sink producer's table, entry by entry (DEBUG_MESSAGE_SINK_PROTOCOL).
inline constexpr unsigned kSinkEntryCount = sizeof(DEBUG_MESSAGE_SINK_PROTOCOL) / 8;
// Answers one call of the entry at that index; a null sink refuses the call.
uint64_t ServeSinkEntry(MessageSink* sink, unsigned entry, CallFrame& frame);

} // namespace simfw
