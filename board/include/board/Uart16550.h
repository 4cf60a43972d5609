// SPDX-License-Identifier: BSD-2-Clause
// A 16550 UART as the simulated board models it: divisor latch, line, modem,
// interrupt and FIFO control, and a transmitter timed on the board's clock
// from the divisor and the line format. Nothing is received. Every byte that
// completes its transmission is recorded with the rate and format it left with.
#pragma once

#include <Hardware/Uart16550.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board {

// How earlier firmware left a UART: the defaults are 115200 bit/s, 8N1, FIFOs on.
struct UartSettings {
  uint16_t divisor = Uart16550::DivisorFor(Uart16550::BaudClock);
  uint8_t lcr = Uart16550::Lcr8N1;
  uint8_t fcr = Uart16550::FcrFifoEnable; // as written; the reset bits act only at the write
  uint8_t ier = 0x00;
  uint8_t mcr = 0x00;
  bool operator==(const UartSettings&) const = default;
};

// One byte that completed its transmission.
struct SentByte {
  uint8_t value = 0; // as written to THR; the line carried its low 5 + (lcr & 3) bits
  uint8_t lcr = 0;   // line control (bits 0-6) when its start bit went out
  uint16_t divisor = 0;
  uint32_t rate = 0;   // bit/s: the baud clock / divisor (divisor 0 counts as 65536)
  uint64_t timeNs = 0; // end of its last stop bit
};

// The character format of an LCR byte (bits 0-5) as "8N1": data bits,
// parity (N, O, E, M for stick mark, S for stick space), stop bits (1, 1.5
// or 2).
std::string LineFormat(uint8_t lcr);

enum class Stuck : uint8_t {
  No,              // the transmitter works
  AfterFirstWrite, // the first byte written never leaves: THRE and TEMT stay clear from then on
  Always,          // THRE and TEMT always read clear; written bytes never leave
};

class Uart {
public:
  // Untraced view and set-up; the board's bus is the driver's only way in.
  void SetProgrammed(const UartSettings& settings);
  void ForceIirFifoBits(std::optional<uint8_t> bits); // 0..3 in IIR bits 7-6 regardless of FCR
  void SetStuck(Stuck stuck);
  // Back to a new UART: registers zero, nothing forced, stuck or sent.
  void Reset();

  uint16_t Divisor() const { return divisor_; }
  uint8_t Lcr() const { return lcr_; }
  uint8_t Ier() const { return ier_; }
  uint8_t Mcr() const { return mcr_; }
  uint8_t Scratch() const { return scr_; }
  uint8_t LastFcr() const { return lastFcr_; } // FCR is write-only; the last value written
  bool FifoEnabled() const { return fifoEnabled_; }
  unsigned FifoCapacity() const; // bytes the transmit FIFO (or THR alone) holds
  std::size_t Pending() const;   // bytes written that have not left yet (FIFO and shifter)
  uint8_t LineStatus() const;    // LSR as a read would give it now, without the access

  // Bytes that left, up to the board's current time.
  const std::vector<SentByte>& Sent() const;
  std::string Transmitted() const;
  void ClearTransmitted();
  uint64_t LostBytes() const { return lost_; }       // written while the FIFO/THR was full
  uint64_t FlushedBytes() const { return flushed_; } // dropped by an FCR reset or FIFO toggle
  // When the transmitter will be idle (now, if it is); nothing while it is stuck.
  std::optional<uint64_t> IdleAtNs() const;
  // The first time at which a register read may give another value than
  // now: when the byte in the shifter completes. Nothing when no register
  // read can change by itself (idle, or stuck).
  std::optional<uint64_t> NextChangeNs() const;

  explicit Uart(const uint64_t& clockNs) : now_(clockNs) {}
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

private:
  friend class Board;
  uint8_t Read(unsigned reg);
  void Write(unsigned reg, uint8_t value);
  // Moves the transmit model up to the board's clock; runs on every register
  // access, and only has work when the byte in the shifter has left.
  void Sync() const {
    if (shifting_ && shifting_->timeNs <= now_) {
      CatchUp();
    }
  }
  void CatchUp() const;
  uint64_t CharacterNs() const;

  const uint64_t& now_;
  uint16_t divisor_ = 0;
  uint8_t lcr_ = 0, ier_ = 0, mcr_ = 0, scr_ = 0, lastFcr_ = 0;
  bool fifoEnabled_ = false, fifo64_ = false;
  std::optional<uint8_t> forcedIirFifo_;
  Stuck stuck_ = Stuck::No;
  bool stuckNow_ = false;
  uint64_t lost_ = 0, flushed_ = 0;
  // Transmit model; mutable so that observers see the state at the current time.
  mutable std::vector<uint8_t> fifo_;        // waiting bytes, oldest first
  mutable std::optional<SentByte> shifting_; // in the shift register; timeNs = its end
  mutable std::vector<SentByte> sent_;
};

} // namespace board
