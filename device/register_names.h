// Reference-manual names of the peripheral and core registers the device
// model decodes, by address: for traces and reports.
#pragma once

#include <cstdint>
#include <string>

namespace device {

// "USART2_DR" for 0x40004404, "NVIC_IPR9" for 0xE000E424; an address inside a
// register but not at its start gets the byte offset ("NVIC_IPR9+1"); a reserved
// offset of a known block is named by the block ("USART2+0x1C"); anything else
// is its hexadecimal address ("0x50000000").
std::string register_name(std::uint32_t address);

// The reference manual's name of device interrupt `irq` (vector 16 + irq):
// "USART2" for 38; null for a number the device does not have.
const char* irq_name(unsigned irq);

}  // namespace device
