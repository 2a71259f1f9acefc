/*
 * Implements the device's bus. An address is looked up in a fixed table of blocks and sent by
 * block to the peripheral objects held in Impl, after the clock-enable and reset-hold gates are
 * applied. Impl wires the peripherals together through callbacks. RCC reports clock and reset-line
 * changes, the USARTs take their clock from RCC and drive NVIC lines, SysTick reads HCLK, and the
 * SCB's reset request sets a flag and calls the executor's handler. advance_cycles() turns core
 * cycles into picoseconds and carries the remainder, which clocks_changed() rescales when HCLK
 * changes. Every bus access, failed or not, goes to the access observer.
 */
#include "device/stm32f103.h"

#include <optional>

#include "device/peripherals.h"
#include "device/register_access.h"

namespace device {
namespace {

enum class Block { Pwr, Usart2, Afio, Exti, Gpioa, Usart1, Rcc, Flash, Core };

// One decoded block: addresses from base up to base + size - 1 belong to `block`.
struct BlockRange {
  std::uint32_t base;
  std::uint32_t size;
  Block block;
};

// The blocks decode() searches. The ranges do not overlap, so their order only sets the order
// decoded_ranges() reports.
constexpr BlockRange kBlocks[] = {
    {0x4000'7000, 0x400, Block::Pwr},   {0x4000'4400, 0x400, Block::Usart2}, {0x4001'0000, 0x400, Block::Afio},
    {0x4001'0400, 0x400, Block::Exti},  {0x4001'0800, 0x400, Block::Gpioa},  {0x4001'3800, 0x400, Block::Usart1},
    {0x4002'1000, 0x400, Block::Rcc},   {kFlashInterfaceBase, kFlashInterfaceSize, Block::Flash},  {kCorePrivateBase, kCorePrivateSize, Block::Core},
};

struct Decoded {
  Block block;
  std::uint32_t offset;
};

// Returns the block holding `address` and its offset from that block's base, or nullopt. Testing
// address - base against size avoids computing base + size. Example: 0xE000'E010 gives Core at
// offset 0x010.
std::optional<Decoded> decode(std::uint32_t address) {
  for (const BlockRange& range : kBlocks)
    if (address >= range.base && address - range.base < range.size) return Decoded{range.block, address - range.base};
  return std::nullopt;
}

// Offsets in the core private block.
constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008, kSysTickBase = 0x010, kSysTickEnd = 0x020,
                        kNvicBase = 0x100, kNvicEnd = 0x500, kScbBase = 0xD00, kScbEnd = 0xE00, kStir = 0xF00;
constexpr std::uint32_t kIctrValue = 1;  // INTLINESNUM: 33..64 interrupt lines

// Bits of RCC_APB2RSTR and RCC_APB1RSTR for the blocks reset one by one; reset_lines_changed() and
// held_in_reset() test the masks RCC passes in against them.
constexpr std::uint32_t kApb2AfioRst = 1u << 0, kApb2IopaRst = 1u << 2, kApb2Usart1Rst = 1u << 14;
constexpr std::uint32_t kApb1Usart2Rst = 1u << 17, kApb1PwrRst = 1u << 28;

}  // namespace

// systick is built before rcc, so its clock callback reaches rcc through `this`. That works
// because SysTick's constructor only stores the callback and calls it later.
struct Stm32f103::Impl {
  explicit Impl(Stm32f103& device)
      : owner(device),
        systick(device.scheduler_, [this] { return rcc.clocks().hclk_hz; }),
        scb(nvic, systick,
            [this] {
              // The flag is set before the handler runs, so a reset() made from inside the handler
              // still records CSR_SFTRSTF.
              software_reset_requested = true;
              if (reset_handler) reset_handler();
            }),
        rcc(device.scheduler_, [this] { clocks_changed(); },
            [this](std::uint32_t apb1, std::uint32_t apb2) { reset_lines_changed(apb1, apb2); }),
        usart1(device.scheduler_, [this] { return usart_clock(true); },
               [this](bool level) { nvic.set_line(kIrqUsart1, level); }),
        usart2(device.scheduler_, [this] { return usart_clock(false); },
               [this](bool level) { nvic.set_line(kIrqUsart2, level); }) {
    // Until here clocks_changed() does nothing, so a clock callback from rcc while Impl is still
    // being built never reads last_clocks or the owner's remainder before they are set.
    constructed = true;
    last_clocks = rcc.clocks();
  }

  // The clock a USART sees is its APB clock while it is enabled and not held in reset, and 0
  // otherwise.
  std::uint32_t usart_clock(bool usart1_port) const {
    if (usart1_port)
      return rcc.apb2_enabled(Rcc::APB2_USART1EN) && !rcc.apb2_in_reset(kApb2Usart1Rst) ? rcc.clocks().pclk2_hz : 0;
    return rcc.apb1_enabled(Rcc::APB1_USART2EN) && !rcc.apb1_in_reset(kApb1Usart2Rst) ? rcc.clocks().pclk1_hz : 0;
  }

  // Called by rcc when its clock tree may have changed, and once at the end of reset(). Only a
  // change of HCLK needs work here.
  void clocks_changed() {
    if (!constructed) return;
    const ClockTree now = rcc.clocks();
    // The remainder is kept below HCLK in picosecond-hertz. Example: a remainder of 48,000,000 at
    // 72 MHz (two thirds of a picosecond) becomes 5,333,333 at 8 MHz, still two thirds.
    if (now.hclk_hz != last_clocks.hclk_hz) {
      // Keep the fraction of a core cycle not yet turned into time, at the new rate.
      owner.cycle_remainder_ = owner.cycle_remainder_ * now.hclk_hz / last_clocks.hclk_hz;
      // SysTick counts up to now at its old rate before it takes the new one.
      systick.clock_changed();
    }
    last_clocks = now;
  }

  // A peripheral is reset when its reset bit rises and stays at its reset values while it is set.
  void reset_lines_changed(std::uint32_t apb1, std::uint32_t apb2) {
    // Only bits going from 0 to 1 reset a block. A bit that stays set resets nothing again, and
    // held_in_reset() keeps writes out meanwhile, so the block keeps its reset values. Example:
    // apb2 going from 0 to 0x4004 resets gpioa and usart1 once.
    const std::uint32_t rising1 = apb1 & ~held_apb1, rising2 = apb2 & ~held_apb2;
    held_apb1 = apb1;
    held_apb2 = apb2;
    if (rising2 & kApb2AfioRst) afio.reset();
    if (rising2 & kApb2IopaRst) gpioa.reset();
    if (rising2 & kApb2Usart1Rst) usart1.reset();
    if (rising1 & kApb1Usart2Rst) usart2.reset();
    if (rising1 & kApb1PwrRst) pwr.reset();
  }

  // Whether the block answers: clock on and not held in reset. The others always do.
  bool clocked(Block block) const {
    // Exti, Rcc, Flash and Core have no enable bit here and always answer.
    switch (block) {
      case Block::Pwr: return rcc.apb1_enabled(Rcc::APB1_PWREN);
      case Block::Usart2: return rcc.apb1_enabled(Rcc::APB1_USART2EN);
      case Block::Afio: return rcc.apb2_enabled(Rcc::APB2_AFIOEN);
      case Block::Gpioa: return rcc.apb2_enabled(Rcc::APB2_IOPAEN);
      case Block::Usart1: return rcc.apb2_enabled(Rcc::APB2_USART1EN);
      default: return true;
    }
  }
  // True while the block's reset bit, as last passed to reset_lines_changed(), is set. Only
  // write() consults it, because a held block already shows its reset values to reads.
  bool held_in_reset(Block block) const {
    switch (block) {
      case Block::Pwr: return held_apb1 & kApb1PwrRst;
      case Block::Usart2: return held_apb1 & kApb1Usart2Rst;
      case Block::Afio: return held_apb2 & kApb2AfioRst;
      case Block::Gpioa: return held_apb2 & kApb2IopaRst;
      case Block::Usart1: return held_apb2 & kApb2Usart1Rst;
      default: return false;
    }
  }

  // Routes a decoded access to its block; the offset is relative to the block's base.
  std::uint32_t read(Block block, std::uint32_t offset, unsigned size) {
    switch (block) {
      case Block::Pwr: return pwr.read(offset, size);
      case Block::Usart2: return usart2.read(offset, size);
      case Block::Afio: return afio.read(offset, size);
      case Block::Exti: return exti.read(offset, size);
      case Block::Gpioa: return gpioa.read(offset, size);
      case Block::Usart1: return usart1.read(offset, size);
      case Block::Rcc: return rcc.read(offset, size);
      case Block::Flash: return flash.read(offset, size);
      case Block::Core: return read_core(offset, size);
    }
    return 0;
  }

  void write(Block block, std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (block) {
      case Block::Pwr: pwr.write(offset, size, value); break;
      case Block::Usart2: usart2.write(offset, size, value); break;
      case Block::Afio: afio.write(offset, size, value); break;
      case Block::Exti: exti.write(offset, size, value); break;
      case Block::Gpioa: gpioa.write(offset, size, value); break;
      case Block::Usart1: usart1.write(offset, size, value); break;
      case Block::Rcc: rcc.write(offset, size, value); break;
      case Block::Flash: flash.write(offset, size, value); break;
      case Block::Core: write_core(offset, size, value); break;
    }
  }

  // Side-effect-free counterpart of read() for the debugger, always for a whole word.
  std::uint32_t peek(Block block, std::uint32_t offset) {
    switch (block) {
      case Block::Pwr: return pwr.peek(offset);
      case Block::Usart2: return usart2.peek(offset);
      case Block::Afio: return afio.peek(offset);
      case Block::Exti: return exti.peek(offset);
      case Block::Gpioa: return gpioa.peek(offset);
      case Block::Usart1: return usart1.peek(offset);
      case Block::Rcc: return rcc.peek(offset);
      case Block::Flash: return flash.peek(offset);
      case Block::Core:
        if (offset >= kSysTickBase && offset < kSysTickEnd) return systick.peek(offset - kSysTickBase);
        if (offset >= kScbBase && offset < kScbEnd) return scb.peek(offset - kScbBase);
        // The NVIC's and the remaining core registers' reads have no side effects.
        return read_core(offset, 4);
    }
    return 0;
  }

  // Splits the core private block: SysTick, NVIC and SCB get offsets relative to their own base,
  // and ICTR and ACTLR are answered here.
  std::uint32_t read_core(std::uint32_t offset, unsigned size) {
    if (offset >= kSysTickBase && offset < kSysTickEnd) return systick.read(offset - kSysTickBase, size);
    if (offset >= kNvicBase && offset < kNvicEnd) return nvic.read(offset - kNvicBase, size);
    if (offset >= kScbBase && offset < kScbEnd) return scb.read(offset - kScbBase, size);
    if (regs::slot(offset) == kIctr) return regs::extract(kIctrValue, offset, size);
    if (regs::slot(offset) == kActlr) return regs::extract(actlr, offset, size);
    return 0;  // STIR is write-only; the rest is reserved here
  }

  // Writes to ICTR and to any offset no branch names are ignored. ACTLR keeps its low three bits.
  // A STIR write triggers the interrupt number in its low nine bits, merged over 0 so that a
  // partial write never reuses an earlier value.
  void write_core(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= kSysTickBase && offset < kSysTickEnd) systick.write(offset - kSysTickBase, size, value);
    else if (offset >= kNvicBase && offset < kNvicEnd) nvic.write(offset - kNvicBase, size, value);
    else if (offset >= kScbBase && offset < kScbEnd) scb.write(offset - kScbBase, size, value);
    else if (regs::slot(offset) == kActlr) actlr = regs::merge(actlr, offset, size, value) & 7u;
    else if (regs::slot(offset) == kStir) nvic.software_trigger(regs::merge(0, offset, size, value) & 0x1FFu);
  }

  void notify(const BusAccess& access) const {
    if (access_observer) access_observer(access);
  }

  Stm32f103& owner;
  bool constructed = false;
  Nvic nvic;
  SysTick systick;
  Scb scb;
  Flash flash;
  Gpio gpioa;
  Afio afio;
  Exti exti;
  Pwr pwr;
  Rcc rcc;
  Usart usart1;
  Usart usart2;

  std::function<void()> reset_handler;
  std::function<void(const BusAccess&)> access_observer;
  ClockTree last_clocks;
  std::uint32_t held_apb1 = 0, held_apb2 = 0;
  std::uint32_t actlr = 0;
  bool standby = false;
  bool software_reset_requested = false;
};

// reset() runs after Impl is complete, so its clocks_changed() call takes effect and sets
// last_clocks.
Stm32f103::Stm32f103() : impl_(std::make_unique<Impl>(*this)) { reset(); }

Stm32f103::~Stm32f103() = default;

// The standby and software-reset flags are read before they are cleared. The reset flags are added
// after rcc.reset() so that it cannot wipe them. Every block is reset here whatever the reset
// lines say, so the held masks are zeroed directly.
void Stm32f103::reset() {
  Impl& d = *impl_;
  const bool from_standby = d.standby;
  d.rcc.reset();
  d.rcc.add_reset_flags(Rcc::CSR_PINRSTF | (d.software_reset_requested ? Rcc::CSR_SFTRSTF : 0u));
  d.held_apb1 = d.held_apb2 = 0;
  d.flash.reset();
  d.gpioa.reset();
  d.afio.reset();
  d.exti.reset();
  d.pwr.reset(from_standby);
  d.usart1.reset();
  d.usart2.reset();
  d.systick.reset();
  d.scb.reset();
  d.nvic.reset();
  d.actlr = 0;
  d.standby = false;
  d.software_reset_requested = false;
  // Brings last_clocks and the cycle remainder in line with the clock tree after the reset.
  d.clocks_changed();
}

bool Stm32f103::decodes(std::uint32_t address) { return decode(address).has_value(); }

std::vector<Stm32f103::DecodedRange> Stm32f103::decoded_ranges() {
  std::vector<DecodedRange> ranges;
  for (const BlockRange& range : kBlocks) ranges.push_back({range.base, range.size});
  return ranges;
}

std::optional<std::uint32_t> Stm32f103::peek(std::uint32_t address) {
  Impl& d = *impl_;
  // The address is rounded down to its word, so 0x4001'3805 peeks the word at 0x4001'3804. An
  // unclocked block gives 0, as a read would.
  const auto where = decode(address & ~3u);
  if (!where) return std::nullopt;
  return d.clocked(where->block) ? d.peek(where->block, where->offset) : 0u;
}

BusResult Stm32f103::read(std::uint32_t address, unsigned size) {
  Impl& d = *impl_;
  BusResult result;
  const auto where = decode(address);
  // A bad size, misalignment or undecoded address gives ok false and value 0. An unclocked block
  // is not an error and reads 0.
  if (where && (size == 1 || size == 2 || size == 4) && address % size == 0) {
    result.ok = true;
    if (d.clocked(where->block)) result.value = d.read(where->block, where->offset, size);
  }
  // Every access is reported, failed ones included.
  d.notify(BusAccess{now(), address, static_cast<std::uint8_t>(size), false, result.ok, result.value});
  return result;
}

BusResult Stm32f103::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  Impl& d = *impl_;
  BusResult result;
  const auto where = decode(address);
  if (where && (size == 1 || size == 2 || size == 4) && address % size == 0) {
    result.ok = true;
    // A write to a block that is off or held in reset succeeds on the bus but changes nothing.
    if (d.clocked(where->block) && !d.held_in_reset(where->block)) d.write(where->block, where->offset, size, value);
  }
  // The notification carries the value written, even when the block ignored it.
  d.notify(BusAccess{now(), address, static_cast<std::uint8_t>(size), true, result.ok, value});
  return result;
}

void Stm32f103::advance_cycles(std::uint64_t cycles) {
  // Cycles become picoseconds without drift. total is in picosecond-hertz, the quotient is whole
  // picoseconds, and the rest carries to the next call. Example: 3 cycles at 72 MHz give 41,666
  // ps, with 48,000,000 left over. The 128-bit product holds any 64-bit cycle count. last_clocks
  // is used because clocks_changed() scales the remainder against it.
  const std::uint64_t hclk = impl_->last_clocks.hclk_hz;
  const unsigned __int128 total = static_cast<unsigned __int128>(cycles) * kPicosecondsPerSecond + cycle_remainder_;
  const auto elapsed = static_cast<Picoseconds>(total / hclk);
  cycle_remainder_ = total % hclk;
  cycles_ += cycles;
  scheduler_.advance_to(scheduler_.now() + elapsed);
}

ClockTree Stm32f103::clocks() const { return impl_->rcc.clocks(); }

Rcc& Stm32f103::rcc() { return impl_->rcc; }
Flash& Stm32f103::flash() { return impl_->flash; }
Gpio& Stm32f103::gpioa() { return impl_->gpioa; }
Afio& Stm32f103::afio() { return impl_->afio; }
Exti& Stm32f103::exti() { return impl_->exti; }
Pwr& Stm32f103::pwr() { return impl_->pwr; }
Usart& Stm32f103::usart1() { return impl_->usart1; }
Usart& Stm32f103::usart2() { return impl_->usart2; }
SysTick& Stm32f103::systick() { return impl_->systick; }
Nvic& Stm32f103::nvic() { return impl_->nvic; }
Scb& Stm32f103::scb() { return impl_->scb; }

void Stm32f103::on_reset_request(std::function<void()> handler) { impl_->reset_handler = std::move(handler); }

// Standby is only recorded here. It lasts until reset(), which passes it on to pwr.reset().
Stm32f103::WfiOutcome Stm32f103::wait_for_interrupt() {
  Impl& d = *impl_;
  // SLEEPDEEP without PDDS is Stop mode on the silicon; it is treated as Sleep
  // here (the clocks keep running).
  if (d.scb.sleepdeep() && d.pwr.deep_sleep_is_standby()) {
    d.standby = true;
    return WfiOutcome::Standby;
  }
  return WfiOutcome::Sleep;
}

bool Stm32f103::in_standby() const { return impl_->standby; }

void Stm32f103::on_access(std::function<void(const BusAccess&)> observer) {
  impl_->access_observer = std::move(observer);
}

bool Stm32f103::systick_exception_pending() const { return impl_->systick.exception_pending(); }
void Stm32f103::set_systick_exception_pending(bool pending) { impl_->systick.set_exception_pending(pending); }

}  // namespace device
