// The modelled peripherals' registers and their fields, by the reference
// manual's names: one table for the tools that describe the device to a
// debugger (the SVD file, the register pretty-printer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace device::register_map {

enum class Access { ReadWrite, ReadOnly, WriteOnly };

struct Field {
  const char* name;
  std::uint8_t lsb, width;  // bits [lsb, lsb + width)
  const char* description;
  std::optional<Access> access = std::nullopt;  // none: the register's
};

struct Register {
  const char* name;  // without the peripheral's prefix: "SR" of USART2_SR
  std::uint32_t offset;
  std::uint32_t reset;       // value after a system reset, in the bits of reset_mask
  std::uint32_t reset_mask;  // 0 where the reset value is unknown or depends on the pins
  Access access;
  const char* description;
  std::span<const Field> fields;
  // An array of `count` registers one word apart, named name + index ("ISER0"); 1: a single register.
  std::uint32_t count = 1;
};

struct AddressBlock {
  std::uint32_t offset, size;
};

struct Peripheral {
  const char* name;
  std::uint32_t base;
  const char* description;
  std::span<const AddressBlock> blocks;
  std::span<const Register> registers;
  std::span<const unsigned> interrupts;  // device interrupt numbers (vector 16 + n)
};

// Every register is 32 bits wide on the bus (the USARTs use the low 16).
inline constexpr unsigned kRegisterBits = 32;

std::span<const Peripheral> peripherals();

// The register at `address` and its peripheral, or nulls; `index` is the
// element of an array register.
struct Found {
  const Peripheral* peripheral = nullptr;
  const Register* reg = nullptr;
  std::uint32_t index = 0;
};
Found find(std::uint32_t address);

}  // namespace device::register_map
