// USART1/USART2 of the STM32F103 (asynchronous mode only).
//
// Simplifications: every frame on the line is 8N1 whatever M, PCE, PS and STOP
// say (so PE and NE never rise); no idle frame is sent when TE is set; break,
// LIN, synchronous, IrDA, smartcard, DMA and hardware flow control are not
// modelled (their control bits are stored and have no effect). Writing DR
// clears TC at once (the silicon wants a read of SR first). A frame already on
// the TX line finishes even if TE or UE is cleared or the clock stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "device/scheduler.h"
#include "device/uart_line.h"

namespace device {

class Usart {
 public:
  // Register offsets and bits (reference-manual names).
  static constexpr std::uint32_t kSR = 0x00, kDR = 0x04, kBRR = 0x08, kCR1 = 0x0C, kCR2 = 0x10,
                                 kCR3 = 0x14, kGTPR = 0x18;
  static constexpr std::uint16_t SR_PE = 1u << 0, SR_FE = 1u << 1, SR_NE = 1u << 2, SR_ORE = 1u << 3,
                                 SR_IDLE = 1u << 4, SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7;
  static constexpr std::uint16_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_IDLEIE = 1u << 4,
                                 CR1_RXNEIE = 1u << 5, CR1_TCIE = 1u << 6, CR1_TXEIE = 1u << 7,
                                 CR1_PEIE = 1u << 8, CR1_PCE = 1u << 10, CR1_UE = 1u << 13;

  // `bus_clock_hz` gives the port's APB clock now; `irq_line` receives the level
  // of the port's interrupt line whenever it may have changed.
  // A bus clock of 0 (clock gated) stops the port: nothing is sent or received.
  Usart(Scheduler& scheduler, std::function<std::uint32_t()> bus_clock_hz,
        std::function<void(bool)> irq_line);
  ~Usart();
  Usart(const Usart&) = delete;
  Usart& operator=(const Usart&) = delete;

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // The line.
  void attach_peer(UartPeer* peer);  // null detaches
  void add_observer(LineObserver* observer);
  void remove_observer(LineObserver* observer);
  // The peer starts a frame on RX now; the receiver takes it when its stop bit
  // ends, sampling it at the port's own bit time.
  void start_receive(const UartFrame& frame);
  // Bit time the port runs at (BRR / bus clock); 0 while BRR is 0.
  Picoseconds bit_time() const;

  // Test back door.
  // A byte completes reception now, as if received without error at the port's
  // own rate (UE and RE must be set, RXNE/ORE as for a frame from the line).
  void inject_received(std::uint8_t byte);
  std::uint16_t peek(std::uint32_t offset) const;  // no read side effects
  bool irq_level() const;
  bool transmitting() const { return shifting_; }  // a frame is on the TX line

 private:
  void write_register(std::uint32_t offset, unsigned size, std::uint32_t value);
  void receive(const SampledByte& byte);
  void try_start_transmit();
  void update_irq();
  void cancel(Scheduler::EventId& id);

  Scheduler& scheduler_;
  std::function<std::uint32_t()> bus_clock_hz_;
  std::function<void(bool)> irq_line_;
  UartPeer* peer_ = nullptr;
  std::vector<LineObserver*> observers_;

  std::uint16_t sr_ = 0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  std::uint16_t errors_seen_ = 0;  // error flags shown by the last SR read, cleared by the next DR read
  bool shifting_ = false;
  bool idle_armed_ = false;  // RXNE has risen since the last IDLE
  bool irq_reported_ = false;
  Scheduler::EventId tx_event_ = 0;
  Scheduler::EventId idle_event_ = 0;
  std::vector<Scheduler::EventId> rx_events_;  // frames on the RX line, completing later
};

}  // namespace device
