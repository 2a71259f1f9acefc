// USART flag semantics against the reference manual, the line timing, and the
// consequences of a wrong bus clock.
#include <functional>
#include <string>
#include <vector>

#include "tests/device/helpers.h"

namespace device::test {
namespace {

// Tests USART1 of the device model against its status flag rules, line timing, enable bits and
// reset. Frames are injected with start_receive and collected from a RecordingPeer and
// RecordingObserver. Virtual time is advanced in whole bit times. The fixture enables the port's
// clock, sets BRR and attaches the recorders, and derives `bit` from the port itself. Most tests
// read SR and DR through the bus, because an SR read followed by a DR read is what clears RXNE,
// ORE, IDLE and FE. The model's own read and peek are used where that sequence must not happen.
constexpr std::uint16_t TXE = Usart::SR_TXE, TC = Usart::SR_TC, RXNE = Usart::SR_RXNE, ORE = Usart::SR_ORE,
                        FE = Usart::SR_FE, IDLE = Usart::SR_IDLE;
constexpr std::uint16_t UE = Usart::CR1_UE, TE = Usart::CR1_TE, RE = Usart::CR1_RE;
// Worked: 8,000,000 / 833 is about 9604 baud.
constexpr std::uint16_t kBrr9600At8MHz = 833;  // HSI after reset

// USART1 clocked from the reset clocks (PCLK2 = HSI = 8 MHz), BRR for ~9600 baud.
struct UsartTest : ::testing::Test {
  Stm32f103 dev;
  Bus bus{dev};
  // Needs dev's scheduler, so it is declared after dev.
  RecordingPeer peer{dev.scheduler()};
  RecordingObserver observer;
  Picoseconds bit = 0;

  void SetUp() override {
    // The clock is enabled first: writes to a port whose clock is off are ignored.
    bus.set(RCC_APB2ENR, Rcc::APB2_USART1EN);
    bus.w(USART1 + BRR, kBrr9600At8MHz, 2);
    dev.usart1().attach_peer(&peer);
    dev.usart1().add_observer(&observer);
    bit = dev.usart1().bit_time();
    // Worked: 833 cycles at 8 MHz is 104.125 µs, so bit = 104,125,000 ps.
    ASSERT_EQ(bit, cycles_to_ps(kBrr9600At8MHz, 8'000'000));
  }
  std::uint16_t sr() { return static_cast<std::uint16_t>(bus.r(USART1 + SR, 2)); }
  std::uint16_t dr() { return static_cast<std::uint16_t>(bus.r(USART1 + DR, 2)); }
  void cr1(std::uint16_t v) { bus.w(USART1 + CR1, v, 2); }
  void after_bits(std::uint64_t bits) { dev.advance_to(dev.now() + bits * bit); }
  void receive(std::uint8_t byte) {
    // The frame starts arriving now; after kFrameBits bit times it has ended.
    dev.usart1().start_receive(UartFrame{byte, bit});
    after_bits(kFrameBits);
  }
};

TEST_F(UsartTest, TxeAndTcFollowTheDataRegisterAndTheLine) {
  cr1(UE | TE);
  const Picoseconds t0 = dev.now();
  bus.w(USART1 + DR, 'A', 2);
  // TXE stays set and TC clears: the byte left DR at once and the line is busy.
  EXPECT_EQ(sr() & (TXE | TC), TXE) << "the byte moves straight into the free shift register";
  bus.w(USART1 + DR, 'B', 2);
  EXPECT_EQ(sr() & (TXE | TC), 0) << "second byte waits in DR";
  ASSERT_EQ(observer.starts.size(), 1u);
  EXPECT_EQ(observer.starts[0].start, t0);
  EXPECT_EQ(observer.starts[0].direction, LineDirection::DeviceToPeer);

  // A frame here is 10 bits (start, 8 data, stop); one picosecond short of its end, the peer has
  // nothing yet.
  dev.advance_to(t0 + 10 * bit - 1);
  EXPECT_TRUE(peer.frames.empty()) << "the peer gets the frame when its stop bit ends";
  dev.advance_to(t0 + 10 * bit);
  ASSERT_EQ(peer.frames.size(), 1u);
  EXPECT_EQ(peer.frames[0].at, t0 + 10 * bit);
  // Decoded at the fixture's bit time, as a receiver at the same rate would.
  EXPECT_EQ(sample_frame(peer.frames[0].frame, bit).data, 'A');
  EXPECT_EQ(sr() & (TXE | TC), TXE) << "B is on the line now, TC stays low";
  ASSERT_EQ(observer.starts.size(), 2u);
  // B starts on the line exactly when A's stop bit ends.
  EXPECT_EQ(observer.starts[1].start, t0 + 10 * bit);

  dev.advance_to(t0 + 20 * bit);
  ASSERT_EQ(peer.frames.size(), 2u);
  EXPECT_EQ(peer.frames[1].frame.data, 'B');
  EXPECT_EQ(sr() & (TXE | TC), TXE | TC);
}

TEST_F(UsartTest, NothingIsSentUnlessUeAndTeAreSet) {
  // A fresh device per case, so no case starts from a port that was ever enabled; UE | RE shows RE
  // does not enable sending.
  for (const std::uint16_t control : {std::uint16_t{0}, UE, TE, std::uint16_t(UE | RE)}) {
    SCOPED_TRACE(control);
    Stm32f103 local;
    Bus b{local};
    RecordingPeer p{local.scheduler()};
    b.set(RCC_APB2ENR, Rcc::APB2_USART1EN);
    b.w(USART1 + BRR, kBrr9600At8MHz, 2);
    local.usart1().attach_peer(&p);
    b.w(USART1 + CR1, control, 2);
    b.w(USART1 + DR, 'Q', 2);
    // The fixture's bit time still applies: same clock and BRR.
    local.advance_to(local.now() + 30 * bit);
    EXPECT_TRUE(p.frames.empty());
    // TXE stays low: the byte is never moved out of DR.
    EXPECT_EQ(b.r(USART1 + SR, 2) & (TXE | TC), 0u) << "the byte waits in DR";
    b.w(USART1 + CR1, UE | TE, 2);  // the waiting byte now goes out
    local.advance_to(local.now() + 10 * bit);
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0].frame.data, 'Q');
  }
}

TEST_F(UsartTest, NothingIsReceivedUnlessUeAndReAreSet) {
  const struct {
    std::uint16_t cr1;
    bool received;
  } cases[] = {{0, false}, {UE, false}, {RE, false}, {UE | TE, false}, {UE | RE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cr1);
    // Cases run one after another on the same device; each leaves RXNE clear, which the check
    // after the case confirms.
    cr1(c.cr1);
    receive('r');
    EXPECT_EQ((sr() & RXNE) != 0, c.received);
    if (c.received) {
      EXPECT_EQ(dr(), 'r');
    }
    EXPECT_EQ(sr() & RXNE, 0);
  }
}

TEST_F(UsartTest, SecondFrameBeforeDrIsReadIsLostAndSetsOre) {
  cr1(UE | RE);
  receive('x');
  EXPECT_EQ(sr() & (RXNE | ORE), RXNE);
  receive('y');
  // This sr() call is the SR read that, with the DR read next, clears ORE.
  EXPECT_EQ(sr() & (RXNE | ORE), RXNE | ORE);
  EXPECT_EQ(dr(), 'x') << "the unread byte stays, the new one is lost";
  EXPECT_EQ(sr() & (RXNE | ORE), 0) << "SR then DR clears ORE";
}

TEST_F(UsartTest, OreNeedsAnSrReadBeforeTheDrRead) {
  cr1(UE | RE);
  receive('x');
  receive('y');
  // Read through the model, not the bus, and checked with peek, so no SR read comes between ORE
  // rising and this DR read.
  dev.usart1().read(Usart::kDR, 2);  // DR without an SR read since ORE rose
  // RXNE is cleared by the DR read alone; ORE needs the SR read first.
  EXPECT_EQ(dev.usart1().peek(Usart::kSR) & (RXNE | ORE), ORE);
  sr();
  dr();
  EXPECT_EQ(sr() & ORE, 0);
}

TEST_F(UsartTest, ErrorRisingBetweenSrAndDrReadsIsNotCleared) {
  cr1(UE | RE);
  receive('x');
  EXPECT_EQ(sr() & ORE, 0);
  receive('y');  // ORE rises after the SR read
  EXPECT_EQ(dev.usart1().read(Usart::kDR, 2), 'x');
  EXPECT_NE(dev.usart1().peek(Usart::kSR) & ORE, 0) << "never shown, so not cleared";
}

TEST_F(UsartTest, StatusWritesClearOnlyRxneAndTcWithZero) {
  cr1(UE | RE);
  receive('x');
  receive('y');
  // TC is set because nothing has been sent since reset.
  bus.w(USART1 + SR, 0xFFFF, 2);
  EXPECT_EQ(sr(), TXE | TC | RXNE | ORE) << "writing 1 changes nothing";
  bus.w(USART1 + SR, static_cast<std::uint16_t>(~TC), 2);
  EXPECT_EQ(sr(), TXE | RXNE | ORE);
  // Zero clears RXNE and TC; TXE and ORE cannot be cleared by writing.
  bus.w(USART1 + SR, 0, 2);
  EXPECT_EQ(sr(), TXE | ORE) << "TXE and ORE are read-only";
}

TEST_F(UsartTest, IdleRisesOnceAfterAFrameOfSilence) {
  cr1(UE | RE);
  receive('x');
  after_bits(kFrameBits - 1);
  EXPECT_EQ(sr() & IDLE, 0);
  // IDLE rises exactly one frame time after the last frame ended.
  after_bits(1);
  EXPECT_NE(sr() & IDLE, 0);
  dr();  // SR, DR
  after_bits(3 * kFrameBits);
  EXPECT_EQ(sr() & IDLE, 0) << "no new byte, no new IDLE";
}

TEST_F(UsartTest, InterruptLineFollowsEachEnableBit) {
  const struct {
    const char* name;
    std::uint16_t enable;
    std::function<void(UsartTest&)> raise;
    bool high;
  } cases[] = {
      {"TXEIE with TXE after reset", Usart::CR1_TXEIE, [](UsartTest&) {}, true},
      {"TCIE with TC after reset", Usart::CR1_TCIE, [](UsartTest&) {}, true},
      {"TCIE while a frame is on the line", Usart::CR1_TCIE, [](UsartTest& t) { t.bus.w(USART1 + DR, 1, 2); }, false},
      {"RXNEIE with RXNE", Usart::CR1_RXNEIE, [](UsartTest& t) { t.receive('a'); }, true},
      {"RXNEIE after DR read", Usart::CR1_RXNEIE, [](UsartTest& t) { t.receive('a'); t.dr(); }, false},
      {"RXNEIE with ORE alone", Usart::CR1_RXNEIE,
       [](UsartTest& t) {
         t.receive('a');
         t.receive('b');
         t.bus.w(USART1 + SR, static_cast<std::uint16_t>(~RXNE), 2);
       },
       true},
      {"IDLEIE with IDLE", Usart::CR1_IDLEIE, [](UsartTest& t) { t.receive('a'); t.after_bits(kFrameBits); }, true},
      {"PEIE: no parity error is ever raised", Usart::CR1_PEIE | Usart::CR1_PCE,
       [](UsartTest& t) { t.receive('a'); t.after_bits(kFrameBits); }, false},
      {"no enable bit", 0, [](UsartTest& t) { t.receive('a'); t.after_bits(kFrameBits); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting and rerunning SetUp gives each case a fresh port: clock, BRR and recorders again.
    dev.reset();
    SetUp();
    // TE and RE are always on, so the enable bit under test is the only thing that differs between
    // cases.
    cr1(UE | TE | RE | c.enable);
    c.raise(*this);
    EXPECT_EQ(dev.usart1().irq_level(), c.high);
    // Both the port's own line and the NVIC input must agree.
    EXPECT_EQ(dev.nvic().line(kIrqUsart1), c.high);
  }
}

TEST_F(UsartTest, ResetBitHoldsThePortAndDropsFramesInFlight) {
  cr1(UE | TE | RE);
  bus.w(USART1 + DR, 'T', 2);
  dev.usart1().start_receive(UartFrame{'R', bit});
  // Held in reset, the port's registers return to reset values and the frames already started in
  // both directions are dropped.
  bus.set(RCC_APB2RSTR, 1u << 14);
  EXPECT_EQ(bus.r(USART1 + BRR, 2), 0u);
  EXPECT_EQ(bus.r(USART1 + CR1, 2), 0u);
  EXPECT_EQ(sr(), TXE | TC);
  bus.w(USART1 + BRR, kBrr9600At8MHz, 2);
  // BRR stays 0 while the reset bit is held.
  EXPECT_EQ(bus.r(USART1 + BRR, 2), 0u) << "writes are ignored while held in reset";
  bus.clear(RCC_APB2RSTR, 1u << 14);
  bus.w(USART1 + BRR, kBrr9600At8MHz, 2);
  cr1(UE | TE | RE);
  // Three frame times: enough for either dropped frame to have reached the peer or RXNE.
  after_bits(3 * kFrameBits);
  EXPECT_TRUE(peer.frames.empty());
  EXPECT_EQ(sr(), TXE | TC);
}

// A port whose divisor was computed for the wrong bus clock runs at the wrong
// rate, and each side reads garbage from the other.
// The events a simulator's peers rely on: every register write reaches the
// peer (a terminal waits for the port to open), and a sent frame's end reaches
// the line observers at the stop bit's end, before the peer is handed it.
TEST_F(UsartTest, PeerSeesRegisterWritesAndObserversSeeASentFrameEndFirst) {
  // One object serves as both observer and peer, so a single vector shows the order of events
  // across both interfaces.
  struct Log : LineObserver, UartPeer {
    Scheduler& scheduler;
    std::vector<std::string> events;
    explicit Log(Scheduler& s) : scheduler(s) {}
    void on_frame_started(LineDirection, Picoseconds, const UartFrame&) override {}
    void on_frame_sent(Picoseconds end, const UartFrame& frame) override {
      // "now" confirms the end time passed equals the scheduler time at the call.
      events.push_back("sent " + std::string(1, static_cast<char>(frame.data)) + (end == scheduler.now() ? " now" : " late"));
    }
    void on_frame_from_device(const UartFrame& frame) override {
      events.push_back("peer " + std::string(1, static_cast<char>(frame.data)));
    }
    void on_register_written() override { events.push_back("write"); }
  } log{dev.scheduler()};
  dev.usart1().attach_peer(&log);
  dev.usart1().add_observer(&log);

  cr1(UE | TE);
  bus.w(USART1 + DR, 'A', 2);
  (void)sr();  // reads are not announced
  after_bits(kFrameBits);
  // Two announced writes (CR1, DR); the SR read adds nothing.
  const std::vector<std::string> expected{"write", "write", "sent A now", "peer A"};
  EXPECT_EQ(log.events, expected);

  log.events.clear();
  // This write goes to RCC, not to the port, so it is not announced either.
  bus.w(RCC_APB2ENR, 0);  // the port's clock off: a write to it is ignored, and not announced
  bus.w(USART1 + CR1, 0, 2);
  EXPECT_TRUE(log.events.empty());
  // log is local to the test, so the fixture's peer is put back and log's observer entry removed
  // before log goes out of scope.
  dev.usart1().remove_observer(&log);
  dev.usart1().attach_peer(&peer);
}

TEST(UsartBaud, DivisorForTheWrongBusClockGivesGarbage) {
  Stm32f103 dev;
  Bus bus{dev};
  bring_up_72mhz(bus);
  bus.set(RCC_APB2ENR, Rcc::APB2_USART1EN);
  bus.set(RCC_APB1ENR, Rcc::APB1_USART2EN);
  // Worked: 36,000,000 / 3750 = 9600 baud, but 72,000,000 / 3750 = 19200, so USART1's bit is half
  // as long.
  bus.w(USART1 + BRR, 3750, 2);  // right for 36 MHz; USART1 runs from 72 MHz
  bus.w(USART2 + BRR, 3750, 2);  // USART2 does run from 36 MHz
  bus.w(USART1 + CR1, UE | TE | RE, 2);
  bus.w(USART2 + CR1, UE | TE | RE, 2);
  const Picoseconds bit9600 = bit_time_for_baud(9600);
  EXPECT_EQ(dev.usart1().bit_time(), bit_time_for_baud(19200));
  EXPECT_EQ(dev.usart2().bit_time(), bit9600);

  RecordingPeer peer1{dev.scheduler()}, peer2{dev.scheduler()};
  dev.usart1().attach_peer(&peer1);
  dev.usart2().attach_peer(&peer2);
  bus.w(USART1 + DR, 'A', 2);
  bus.w(USART2 + DR, 'A', 2);
  // Ten 9600-baud bit times: enough for both frames, the faster one included.
  dev.advance_to(dev.now() + 10 * bit9600);
  ASSERT_EQ(peer1.frames.size(), 1u);
  ASSERT_EQ(peer2.frames.size(), 1u);
  // The peer samples at 9600 what USART1 sent at 19200.
  EXPECT_NE(sample_frame(peer1.frames[0].frame, bit9600).data, 'A');
  EXPECT_EQ(sample_frame(peer2.frames[0].frame, bit9600).data, 'A');

  dev.usart1().start_receive(UartFrame{'A', bit9600});
  dev.usart2().start_receive(UartFrame{'A', bit9600});
  dev.advance_to(dev.now() + 10 * bit9600);
  // Here USART1 samples at 19200 a frame sent at 9600.
  EXPECT_NE(bus.r(USART1 + DR, 2), 'A');
  EXPECT_EQ(bus.r(USART2 + DR, 2), 'A');
}

TEST_F(UsartTest, FramingErrorIsReportedWithTheByte) {
  cr1(UE | RE);
  // A sender at a third of the rate still holds its data bits low where the stop bit is sampled.
  dev.usart1().start_receive(UartFrame{0x00, 3 * bit});
  // The slower frame takes three times as long, so three frame times pass before it ends.
  after_bits(3 * kFrameBits);
  EXPECT_EQ(sr() & (RXNE | FE), RXNE | FE);
  dr();
  // The earlier SR read and this DR read clear FE.
  EXPECT_EQ(sr() & FE, 0);
}

}  // namespace
}  // namespace device::test
