// The debug image (preset target-debug) keeps every function and object of the
// firmware's library interface, so that gdb can break on them and call them.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "sim/analysis/elf_image.h"
#include "tests/support/images.h"

namespace {

// "wait_usart2()" -> "wait_usart2"; C names stay as they are.
std::string base_name(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : symbol;
  return name.substr(0, name.find('('));
}

TEST(DebugImage, KeepsTheWholeLibraryInterface) {
  if (!test_support::require_image(test_support::debug_image())) return;
  const auto image = sim::ElfImage::load(test_support::debug_image().path);
  std::set<std::string> functions, objects;
  for (const auto& s : image.symbols()) {
    if (s.section == SHN_UNDEF) continue;
    if (s.type == STT_FUNC) functions.insert(base_name(s.name));
    if (s.type == STT_OBJECT) objects.insert(base_name(s.name));
  }
  for (const char* f : {// system control, interrupt priorities, clock
                        "MY_NVIC_SetVectorTable", "MY_NVIC_PriorityGroupConfig", "MY_NVIC_Init", "MYRCC_DeInit",
                        "Stm32_Clock_Init", "Ex_NVIC_Config", "WFI_SET", "Sys_Standby", "Sys_Soft_Reset", "JTAG_Set",
                        // delays
                        "delay_init", "delay_ms", "delay_us",
                        // console port
                        "uart_init", "transfer_USART1", "usart_send_string", "usart_brr_value", "fputc", "_sys_exit",
                        "USART1_IRQHandler",
                        // modem link, reply collection, dialogue
                        "uart2_init", "USART2_IRQHandler", "transfer_USART2", "wait_usart2", "test_usart2",
                        "copy_usart2", "em310_initIO", "em310_init", "GPRS_init", "GPRS_TRANSFER", "TCPIP_connect",
                        "TCPIP_send"})
    EXPECT_TRUE(functions.contains(f)) << f;
  for (const char* o : {"buffer", "fac_us", "fac_ms", "USART_RX_BUF", "USART_RX_STA", "USART2_RX_BUF", "USART2_RX_STA",
                        "GPRS_BUF"})
    EXPECT_TRUE(objects.contains(o)) << o;
  // Built for the debugger: DWARF present.
  EXPECT_NE(image.find_section(".debug_info"), nullptr);
}

}  // namespace
