#include "device/usart.h"

#include <algorithm>
#include <memory>

#include "device/register_access.h"

namespace device {
namespace {
constexpr std::uint16_t kSrReset = Usart::SR_TXE | Usart::SR_TC;
constexpr std::uint16_t kSrClearedBySequence =
    Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE | Usart::SR_IDLE;
constexpr std::uint16_t kSrWriteZeroToClear = Usart::SR_RXNE | Usart::SR_TC | (1u << 8) /* LBD */ | (1u << 9) /* CTS */;
}  // namespace

Usart::Usart(Scheduler& scheduler, std::function<std::uint32_t()> bus_clock_hz, std::function<void(bool)> irq_line)
    : scheduler_(scheduler), bus_clock_hz_(std::move(bus_clock_hz)), irq_line_(std::move(irq_line)) {
  reset();
}

Usart::~Usart() {
  cancel(tx_event_);
  cancel(idle_event_);
  for (auto id : rx_events_) scheduler_.cancel(id);
}

void Usart::cancel(Scheduler::EventId& id) {
  if (id != 0) scheduler_.cancel(id);
  id = 0;
}

void Usart::reset() {
  cancel(tx_event_);
  cancel(idle_event_);
  for (auto id : rx_events_) scheduler_.cancel(id);
  rx_events_.clear();
  sr_ = kSrReset;
  rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  errors_seen_ = 0;
  shifting_ = false;
  idle_armed_ = false;
  irq_reported_ = false;
  if (irq_line_) irq_line_(false);
}

Picoseconds Usart::bit_time() const {
  const std::uint64_t hz = bus_clock_hz_ ? bus_clock_hz_() : 0;
  if (brr_ == 0 || hz == 0) return 0;
  // BRR holds 16 x USARTDIV, so one bit lasts BRR periods of the bus clock.
  return cycles_to_ps(brr_, hz);
}

// The port's one interrupt line.
bool Usart::irq_level() const {
  const auto on = [&](std::uint16_t flag, std::uint16_t enable) { return (sr_ & flag) && (cr1_ & enable); };
  return ((sr_ & (SR_RXNE | SR_ORE)) && (cr1_ & CR1_RXNEIE)) || on(SR_TXE, CR1_TXEIE) || on(SR_TC, CR1_TCIE) ||
         on(SR_PE, CR1_PEIE) || on(SR_IDLE, CR1_IDLEIE);
}

void Usart::update_irq() {
  const bool level = irq_level();
  if (level == irq_reported_) return;
  irq_reported_ = level;
  if (irq_line_) irq_line_(level);
}

std::uint16_t Usart::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kSR: return sr_;
    case kDR: return rdr_;
    case kBRR: return brr_;
    case kCR1: return cr1_;
    case kCR2: return cr2_;
    case kCR3: return cr3_;
    case kGTPR: return gtpr_;
    default: return 0;
  }
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = regs::slot(offset);
  const std::uint16_t value = peek(reg);
  if (reg == kSR) {
    errors_seen_ = sr_ & kSrClearedBySequence;
  } else if (reg == kDR) {
    // Only the flags that the preceding SR read showed are cleared: one that rose
    // in between is not lost.
    sr_ &= static_cast<std::uint16_t>(~(SR_RXNE | errors_seen_));
    errors_seen_ = 0;
    update_irq();
  }
  return regs::extract(value, offset, size);
}

void Usart::write_register(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  const auto v = static_cast<std::uint16_t>(regs::merge(peek(reg), offset, size, value));
  switch (reg) {
    case kSR:  // RXNE, TC, LBD, CTS: writing 0 clears; the other flags are read-only
      sr_ &= static_cast<std::uint16_t>(v | ~kSrWriteZeroToClear);
      break;
    case kDR:
      tdr_ = v & 0x1FFu;
      sr_ &= static_cast<std::uint16_t>(~(SR_TXE | SR_TC));
      try_start_transmit();
      break;
    case kBRR: brr_ = v; try_start_transmit(); break;
    case kCR1: cr1_ = v & 0x3FFFu; try_start_transmit(); break;
    case kCR2: cr2_ = v & 0x7F6Fu; break;
    case kCR3: cr3_ = v & 0x07FFu; break;
    case kGTPR: gtpr_ = v; break;
    default: return;
  }
  update_irq();
}

void Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  write_register(offset, size, value);
  if (peer_) peer_->on_register_written();
}

// The data register moves into the free shift register, and the frame goes on the line.
void Usart::try_start_transmit() {
  if (shifting_ || (sr_ & SR_TXE) || !(cr1_ & CR1_UE) || !(cr1_ & CR1_TE)) return;
  const Picoseconds bit = bit_time();
  if (bit == 0) return;
  const UartFrame frame{static_cast<std::uint8_t>(tdr_), bit};
  sr_ |= SR_TXE;
  shifting_ = true;
  for (LineObserver* observer : observers_) observer->on_frame_started(LineDirection::DeviceToPeer, scheduler_.now(), frame);
  tx_event_ = scheduler_.after(frame_duration(frame), [this, frame] {
    tx_event_ = 0;
    shifting_ = false;
    for (LineObserver* observer : observers_) observer->on_frame_sent(scheduler_.now(), frame);
    if (peer_) peer_->on_frame_from_device(frame);
    try_start_transmit();
    if (!shifting_ && (sr_ & SR_TXE)) sr_ |= SR_TC;  // the last frame has left the line
    update_irq();
  });
}

void Usart::attach_peer(UartPeer* peer) { peer_ = peer; }

void Usart::add_observer(LineObserver* observer) {
  if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

void Usart::remove_observer(LineObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Usart::start_receive(const UartFrame& frame) {
  for (LineObserver* observer : observers_) observer->on_frame_started(LineDirection::PeerToDevice, scheduler_.now(), frame);
  cancel(idle_event_);  // the line is busy again
  auto id = std::make_shared<Scheduler::EventId>(0);
  *id = scheduler_.after(frame_duration(frame), [this, frame, id] {
    rx_events_.erase(std::remove(rx_events_.begin(), rx_events_.end(), *id), rx_events_.end());
    const Picoseconds bit = bit_time();
    if (bit == 0) return;  // an unclocked or unconfigured receiver sees nothing
    receive(sample_frame(frame, bit));
  });
  rx_events_.push_back(*id);
}

void Usart::inject_received(std::uint8_t byte) { receive(SampledByte{byte, false}); }

void Usart::receive(const SampledByte& byte) {
  if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;  // the receiver is off: the frame is lost
  if (sr_ & SR_RXNE) {
    sr_ |= SR_ORE;  // the new byte is lost, the unread one stays
  } else {
    rdr_ = byte.data;
    sr_ |= SR_RXNE;
    if (byte.framing_error) sr_ |= SR_FE;
    idle_armed_ = true;
  }
  // IDLE rises when the line then stays idle for a whole frame at the port's rate.
  cancel(idle_event_);
  if (const Picoseconds bit = bit_time(); bit != 0) {
    idle_event_ = scheduler_.after(bit * kFrameBits, [this] {
      idle_event_ = 0;
      if (!idle_armed_ || !(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;
      idle_armed_ = false;
      sr_ |= SR_IDLE;
      update_irq();
    });
  }
  update_irq();
}

}  // namespace device
