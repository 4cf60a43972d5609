// SPDX-License-Identifier: BSD-2-Clause
// 16550 register file and transmit model. The transmitter is brought up to
// the board's clock lazily, before every register access and every look at
// its record, so a byte's completion time depends only on the divisor and
// format in force when it started, never on when someone looked.
#include "board/Uart16550.h"

namespace board {

using namespace Uart16550;

static uint32_t EffectiveDivisor(uint16_t divisor) {
  return divisor == 0 ? DivisorZero : divisor;
}

// LCR as a byte on the line records it: the format and the break bit.
static uint8_t RecordedLcr(uint8_t lcr) {
  return uint8_t(lcr & ~LcrDlab);
}

static uint32_t Rate(uint16_t divisor) {
  return BaudClock / EffectiveDivisor(divisor);
}

std::string LineFormat(uint8_t lcr) {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'}; // in LINE_PARITY's order
  const unsigned stop = StopHalfBitsOf(lcr);
  return std::to_string(DataBitsOf(lcr)) + kParity[unsigned(ParityOf(lcr))] +
         (stop == 2   ? "1"
          : stop == 3 ? "1.5"
                      : "2");
}

uint64_t Uart::CharacterNs() const {
  // Counted in half bits: 1.5 stop bits exist with 5 data bits.
  return uint64_t(FrameHalfBits(lcr_)) * EffectiveDivisor(divisor_) * SamplesPerBit *
         1'000'000'000ull / (2 * InputClockHz);
}

unsigned Uart::FifoCapacity() const {
  if (!fifoEnabled_) {
    return 1;
  }
  return fifo64_ ? ExtendedFifoSize : FifoSize;
}

void Uart::CatchUp() const {
  if (stuck_ == Stuck::Always || stuckNow_) {
    return;
  }
  while (shifting_ && shifting_->timeNs <= now_) {
    uint64_t end = shifting_->timeNs;
    sent_.push_back(*shifting_);
    shifting_.reset();
    if (!fifo_.empty()) {
      uint8_t next = fifo_.front();
      fifo_.erase(fifo_.begin());
      shifting_ = SentByte{next, RecordedLcr(lcr_), divisor_, Rate(divisor_), end + CharacterNs()};
    }
  }
}

std::size_t Uart::Pending() const {
  Sync();
  return fifo_.size() + (shifting_ ? 1 : 0);
}

uint8_t Uart::LineStatus() const {
  Sync();
  if (stuck_ == Stuck::Always) {
    return 0x00;
  }
  uint8_t lsr = 0;
  if (fifo_.empty()) {
    lsr |= LsrThre;
    if (!shifting_) {
      lsr |= LsrTemt;
    }
  }
  return lsr;
}

const std::vector<SentByte>& Uart::Sent() const {
  Sync();
  return sent_;
}

std::string Uart::Transmitted() const {
  Sync();
  std::string text;
  for (const SentByte& b : sent_) {
    text.push_back(char(b.value));
  }
  return text;
}

void Uart::ClearTransmitted() {
  Sync();
  sent_.clear();
}

std::optional<uint64_t> Uart::IdleAtNs() const {
  Sync();
  bool pending = shifting_ || !fifo_.empty();
  if (stuck_ == Stuck::Always || (stuckNow_ && pending)) {
    return std::nullopt;
  }
  if (!shifting_) {
    return now_;
  }
  return shifting_->timeNs + fifo_.size() * CharacterNs();
}

std::optional<uint64_t> Uart::NextChangeNs() const {
  Sync();
  if (stuck_ == Stuck::Always || stuckNow_ || !shifting_) {
    return std::nullopt;
  }
  return shifting_->timeNs;
}

void Uart::SetProgrammed(const UartSettings& settings) {
  divisor_ = settings.divisor;
  lcr_ = settings.lcr;
  ier_ = settings.ier & IerImplemented;
  mcr_ = settings.mcr & McrImplemented;
  lastFcr_ = settings.fcr;
  fifoEnabled_ = (settings.fcr & FcrFifoEnable) != 0;
  fifo64_ = fifoEnabled_ && (settings.fcr & FcrExtendedFifo) != 0;
}

void Uart::Reset() {
  divisor_ = 0;
  lcr_ = ier_ = mcr_ = scr_ = lastFcr_ = 0;
  fifoEnabled_ = fifo64_ = false;
  forcedIirFifo_.reset();
  stuck_ = Stuck::No;
  stuckNow_ = false;
  lost_ = flushed_ = 0;
  fifo_.clear();
  shifting_.reset();
  sent_.clear();
}

void Uart::ForceIirFifoBits(std::optional<uint8_t> bits) {
  forcedIirFifo_ = bits ? std::optional<uint8_t>(*bits & IirFifoEnabled) : std::nullopt;
}

void Uart::SetStuck(Stuck stuck) {
  Sync();
  stuck_ = stuck;
  stuckNow_ = false;
  // Released bytes start leaving now.
  if (stuck == Stuck::No && !shifting_ && !fifo_.empty()) {
    uint8_t next = fifo_.front();
    fifo_.erase(fifo_.begin());
    shifting_ = SentByte{next, RecordedLcr(lcr_), divisor_, Rate(divisor_), now_ + CharacterNs()};
  }
}

uint8_t Uart::Read(unsigned reg) {
  Sync();
  const bool dlab = (lcr_ & LcrDlab) != 0;
  switch (reg) {
  case Uart16550::Rbr:
    return dlab ? uint8_t(divisor_) : 0x00; // nothing is ever received
  case Uart16550::Ier:
    return dlab ? uint8_t(divisor_ >> 8) : ier_;
  case Uart16550::Iir: {
    uint8_t fifoBits = forcedIirFifo_ ? *forcedIirFifo_ : (fifoEnabled_ ? IirFifoEnabled : 0);
    uint8_t id = ((ier_ & IerThrEmpty) && (LineStatus() & LsrThre)) ? IirThrEmpty : IirNoInterrupt;
    return uint8_t(fifoBits << IirFifoShift | (fifo64_ ? IirFifo64 : 0) | id);
  }
  case Uart16550::Lcr:
    return lcr_;
  case Uart16550::Mcr:
    return mcr_;
  case Uart16550::Lsr:
    return LineStatus();
  case Uart16550::Msr:
    return 0x00;
  default:
    return scr_;
  }
}

void Uart::Write(unsigned reg, uint8_t value) {
  Sync();
  const bool dlab = (lcr_ & LcrDlab) != 0;
  switch (reg) {
  case Uart16550::Thr:
    if (dlab) {
      divisor_ = uint16_t((divisor_ & 0xFF00) | value);
      return;
    }
    if (stuck_ == Stuck::AfterFirstWrite) {
      stuckNow_ = true;
    }
    if (!shifting_ && fifo_.empty() && stuck_ == Stuck::No) {
      shifting_ =
          SentByte{value, RecordedLcr(lcr_), divisor_, Rate(divisor_), now_ + CharacterNs()};
    } else if (fifo_.size() < FifoCapacity()) {
      fifo_.push_back(value);
    } else {
      ++lost_;
    }
    return;
  case Uart16550::Ier:
    if (dlab) {
      divisor_ = uint16_t((divisor_ & 0x00FF) | value << 8);
    } else {
      ier_ = value & IerImplemented;
    }
    return;
  case Uart16550::Fcr: {
    lastFcr_ = value;
    const bool enable = (value & FcrFifoEnable) != 0;
    // Switching the FIFOs on or off empties them, as does the transmit reset;
    // the reset bits act only together with the enable bit.
    if (enable != fifoEnabled_ || (enable && (value & FcrTxReset))) {
      flushed_ += fifo_.size();
      fifo_.clear();
    }
    fifoEnabled_ = enable;
    fifo64_ = enable && (value & FcrExtendedFifo) != 0;
    return;
  }
  case Uart16550::Lcr:
    lcr_ = value;
    return;
  case Uart16550::Mcr:
    mcr_ = value & McrImplemented;
    return;
  case Uart16550::Scr:
    scr_ = value;
    return;
  default: // LSR and MSR writes are factory-test only
    return;
  }
}

} // namespace board
