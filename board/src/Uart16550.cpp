// 16550 register file and transmit model. The transmitter is brought up to
// the board's clock lazily, before every register access and every look at
// its record, so a byte's completion time depends only on the divisor and
// format in force when it started, never on when someone looked.
#include "board/Uart16550.h"

namespace board {

using namespace uart;

static uint32_t EffectiveDivisor(uint16_t divisor) {
  return divisor == 0 ? 65536u : divisor;
}

uint64_t Uart::CharacterNs() const {
  // Counted in half bits: 1.5 stop bits exist with 5 data bits.
  unsigned dataBits = 5 + (lcr_ & LcrWordLength);
  unsigned halfBits = 2 * (1 + dataBits) + ((lcr_ & LcrParity) ? 2 : 0);
  halfBits += (lcr_ & LcrStopBits) ? (dataBits == 5 ? 3 : 4) : 2;
  return uint64_t(halfBits) * EffectiveDivisor(divisor_) * 16 * 1'000'000'000ull /
         (2 * InputClockHz);
}

unsigned Uart::FifoCapacity() const {
  if (!fifoEnabled_) {
    return 1;
  }
  return fifo64_ ? ExtendedFifoSize : FifoSize;
}

void Uart::Sync() const {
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
      shifting_ = SentByte{next, uint8_t(lcr_ & 0x7F), divisor_,
                           uint32_t(115200 / EffectiveDivisor(divisor_)), end + CharacterNs()};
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

void Uart::SetProgrammed(const UartSettings& settings) {
  divisor_ = settings.divisor;
  lcr_ = settings.lcr;
  ier_ = settings.ier & 0x0F;
  mcr_ = settings.mcr & 0x1F;
  lastFcr_ = settings.fcr;
  fifoEnabled_ = (settings.fcr & FcrFifoEnable) != 0;
  fifo64_ = fifoEnabled_ && (settings.fcr & FcrFifo64) != 0;
}

void Uart::ForceIirFifoBits(std::optional<uint8_t> bits) {
  forcedIirFifo_ = bits ? std::optional<uint8_t>(*bits & 3) : std::nullopt;
}

void Uart::SetStuck(Stuck stuck) {
  Sync();
  stuck_ = stuck;
  stuckNow_ = false;
  // Released bytes start leaving now.
  if (stuck == Stuck::No && !shifting_ && !fifo_.empty()) {
    uint8_t next = fifo_.front();
    fifo_.erase(fifo_.begin());
    shifting_ = SentByte{next, uint8_t(lcr_ & 0x7F), divisor_,
                         uint32_t(115200 / EffectiveDivisor(divisor_)), now_ + CharacterNs()};
  }
}

uint8_t Uart::Read(unsigned reg) {
  Sync();
  const bool dlab = (lcr_ & LcrDlab) != 0;
  switch (reg) {
  case uart::Rbr:
    return dlab ? uint8_t(divisor_) : 0x00; // nothing is ever received
  case uart::Ier:
    return dlab ? uint8_t(divisor_ >> 8) : ier_;
  case uart::Iir: {
    uint8_t fifoBits = forcedIirFifo_ ? *forcedIirFifo_ : (fifoEnabled_ ? 3 : 0);
    uint8_t id = ((ier_ & IerThrEmpty) && (LineStatus() & LsrThre)) ? IirThrEmpty : IirNoInterrupt;
    return uint8_t(fifoBits << IirFifoShift | (fifo64_ ? IirFifo64 : 0) | id);
  }
  case uart::Lcr:
    return lcr_;
  case uart::Mcr:
    return mcr_;
  case uart::Lsr:
    return LineStatus();
  case uart::Msr:
    return 0x00;
  default:
    return scr_;
  }
}

void Uart::Write(unsigned reg, uint8_t value) {
  Sync();
  const bool dlab = (lcr_ & LcrDlab) != 0;
  switch (reg) {
  case uart::Thr:
    if (dlab) {
      divisor_ = uint16_t((divisor_ & 0xFF00) | value);
      return;
    }
    if (stuck_ == Stuck::AfterFirstWrite) {
      stuckNow_ = true;
    }
    if (!shifting_ && fifo_.empty() && stuck_ == Stuck::No) {
      shifting_ = SentByte{value, uint8_t(lcr_ & 0x7F), divisor_,
                           uint32_t(115200 / EffectiveDivisor(divisor_)), now_ + CharacterNs()};
    } else if (fifo_.size() < FifoCapacity()) {
      fifo_.push_back(value);
    } else {
      ++lost_;
    }
    return;
  case uart::Ier:
    if (dlab) {
      divisor_ = uint16_t((divisor_ & 0x00FF) | value << 8);
    } else {
      ier_ = value & 0x0F;
    }
    return;
  case uart::Fcr: {
    lastFcr_ = value;
    const bool enable = (value & FcrFifoEnable) != 0;
    // Switching the FIFOs on or off empties them, as does the transmit reset;
    // the reset bits act only together with the enable bit.
    if (enable != fifoEnabled_ || (enable && (value & FcrTxReset))) {
      flushed_ += fifo_.size();
      fifo_.clear();
    }
    fifoEnabled_ = enable;
    fifo64_ = enable && (value & FcrFifo64) != 0;
    return;
  }
  case uart::Lcr:
    lcr_ = value;
    return;
  case uart::Mcr:
    mcr_ = value & 0x1F;
    return;
  case uart::Scr:
    scr_ = value;
    return;
  default: // LSR and MSR writes are factory-test only
    return;
  }
}

} // namespace board
