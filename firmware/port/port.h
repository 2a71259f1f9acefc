// The seam between the firmware and whatever executes it.
//
// `Reg<T>` is one memory-mapped register of width T at a fixed address.
// `vu8`, `vu16`, `vu32` hold data shared with interrupt handlers.
// On the target both are plain volatile memory; on the host every access is
// forwarded to the device model, which advances virtual time there and runs
// any interrupt handler that has become due.
#pragma once

#include "port/types.h"

#if defined(FIRMWARE_TARGET)
#include "port/target/access.h"
#else
#include "port/host/access.h"
#endif

namespace port {

template <typename T>
class Reg {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4, "device registers are 16 or 32 bits wide");

 public:
  constexpr explicit Reg(u32 address) : address_(address) {}
  Reg(const Reg&) = delete;
  Reg& operator=(const Reg&) = delete;

  constexpr u32 address() const { return address_; }

  T read() const { return access::load<T>(address_); }
  void write(T value) const { access::store<T>(address_, value); }

  operator T() const { return read(); }
  const Reg& operator=(T value) const {
    write(value);
    return *this;
  }
  const Reg& operator|=(T bits) const {
    write(static_cast<T>(read() | bits));
    return *this;
  }
  const Reg& operator&=(T mask) const {
    write(static_cast<T>(read() & mask));
    return *this;
  }

 private:
  u32 address_;
};

// A run of consecutive 32-bit registers addressed by index (NVIC_IPR, AFIO_EXTICR).
class RegArray32 {
 public:
  constexpr explicit RegArray32(u32 base) : base_(base) {}
  RegArray32(const RegArray32&) = delete;
  RegArray32& operator=(const RegArray32&) = delete;
  constexpr Reg<u32> operator[](u32 index) const { return Reg<u32>{base_ + 4 * index}; }

 private:
  u32 base_;
};

// Executes one wait-for-interrupt.
inline void wait_for_interrupt() { access::wait_for_interrupt(); }

// One pass of an endless idle loop. On the target it is an empty statement the
// compiler must keep, so `for (;;) port::idle();` is a well-defined branch to itself.
inline void idle() { access::idle(); }

}  // namespace port

using vu8 = port::access::Shared<u8>;
using vu16 = port::access::Shared<u16>;
using vu32 = port::access::Shared<u32>;
