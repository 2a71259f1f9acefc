// The register map against the device model and register names, and the SVD
// file written from it, read back with Python's XML parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/peripherals.h"
#include "device/register_map.h"
#include "device/register_names.h"
#include "device/svd/svd_writer.h"
#include "tests/device/helpers.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace map = device::register_map;
using map::Access;

// Checks the static register map four ways. It must give the same names as register_name, have no
// overlapping registers or fields, and have reset values the model shows after reset. map::find
// must resolve exactly the listed addresses. The SVD file the build wrote is parsed by a Python
// script, and its listing must match one built from the map, line for line. elements() flattens
// the map into one entry per register element, and most tests iterate it. The file must also equal
// what svd::write produces now.
struct Element {  // one register, array elements each on their own
  const map::Peripheral& peripheral;
  const map::Register& reg;
  std::uint32_t address;
  std::string name;
};

// Arrays expand to one element per index at a 4-byte stride, with the index appended to the name
// only when count > 1. Example: NVIC_IPR9 lands at 0xE000E400 + 4 * 9 = 0xE000E424. A register
// with count 0 yields nothing.
std::vector<Element> elements() {
  std::vector<Element> all;
  for (const map::Peripheral& p : map::peripherals())
    for (const map::Register& r : p.registers)
      for (std::uint32_t i = 0; i < r.count; ++i)
        all.push_back({p, r, p.base + r.offset + 4 * i,
                       std::string(p.name) + "_" + r.name + (r.count > 1 ? std::to_string(i) : "")});
  return all;
}

const char* access_name(Access a) {
  // Any access other than the two named values lists as read-write.
  return a == Access::ReadOnly ? "read-only" : a == Access::WriteOnly ? "write-only" : "read-write";
}

std::string line(const char* format, auto... values) {
  char text[200];
  // Output longer than 199 characters is cut off by snprintf, so such a line would not match the
  // parsed listing.
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

TEST(RegisterMap, NamesAgreeWithTheTraceNames) {
  for (const Element& e : elements()) EXPECT_EQ(device::register_name(e.address), e.name);
}

TEST(RegisterMap, RegistersAndFieldsDoNotOverlap) {
  for (const map::Peripheral& p : map::peripherals()) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // [first, end) of each register or array
    for (const map::Register& r : p.registers) {
      // Span in bytes: [offset, offset + 4 * count).
      spans.emplace_back(r.offset, r.offset + 4 * r.count);
      const bool in_a_block = std::any_of(p.blocks.begin(), p.blocks.end(), [&](const map::AddressBlock& b) {
        return r.offset >= b.offset && r.offset + 4 * r.count <= b.offset + b.size;
      });
      EXPECT_TRUE(in_a_block) << p.name << "_" << r.name;
      std::uint64_t bits = 0;
      std::set<std::string> names;
      for (const map::Field& f : r.fields) {
        const std::string where = std::string(p.name) + "_" + r.name + "." + f.name;
        ASSERT_GE(f.width, 1) << where;
        ASSERT_LE(f.lsb + f.width, 32) << where;
        // Built in 64 bits, so a 32-bit-wide field does not shift 1 by 32.
        const std::uint64_t mask = ((std::uint64_t{1} << f.width) - 1) << f.lsb;
        EXPECT_EQ(bits & mask, 0u) << where << " overlaps another field";
        bits |= mask;
        EXPECT_TRUE(names.insert(f.name).second) << where << " named twice";
      }
    }
    std::sort(spans.begin(), spans.end());
    // After sorting by start, each span must end at or before the next begins; touching spans
    // pass.
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << p.name;
  }
}

TEST(RegisterMap, ResetValuesAreTheModelsAfterReset) {
  device::Stm32f103 dev;
  device::test::Bus bus{dev};
  const auto check = [&](const Element& e) {
    const auto value = dev.peek(e.address);
    ASSERT_TRUE(value.has_value()) << e.name;
    // Only bits in reset_mask are compared, so bits the map leaves undefined at reset can hold
    // anything.
    EXPECT_EQ(*value & e.reg.reset_mask, e.reg.reset & e.reg.reset_mask)
        << e.name << std::hex << ": model 0x" << *value << ", map 0x" << e.reg.reset;
  };
  // RCC first: every other block reads 0 until its clock is enabled.
  for (const Element& e : elements())
    if (std::string_view(e.peripheral.name) == "RCC") check(e);
  // Written after the RCC checks, which need the enable registers still at reset.
  bus.w(device::test::RCC_APB2ENR, ~0u);
  bus.w(device::test::RCC_APB1ENR, ~0u);
  for (const Element& e : elements())
    if (std::string_view(e.peripheral.name) != "RCC") check(e);
}

TEST(RegisterMap, FindLocatesEveryRegisterAndNothingBetween) {
  for (const Element& e : elements()) {
    const map::Found found = map::find(e.address);
    EXPECT_EQ(found.reg, &e.reg) << e.name;
    EXPECT_EQ(found.peripheral, &e.peripheral) << e.name;
    EXPECT_EQ(found.peripheral->base + found.reg->offset + 4 * found.index, e.address) << e.name;
  }
  // Includes an address 2 bytes into USART2_SR: find must not match the middle of a register.
  for (const std::uint32_t address : {0x4000'4402u, 0x4000'441Cu, 0x4002'2018u, 0xE000'E000u, 0x5000'0000u})
    EXPECT_EQ(map::find(address).reg, nullptr) << std::hex << address;
}

// Every register with its address, reset value and mask and access, and its
// fields' bit ranges, as the SVD file must list them.
std::set<std::string> expected_listing() {
  // A set, so order does not matter and identical lines collapse. A field without its own access
  // takes its register's access.
  std::set<std::string> lines;
  for (const Element& e : elements()) {
    lines.insert(line("REG 0x%08x %s reset=0x%08x mask=0x%08x %s", e.address, e.name.c_str(), e.reg.reset,
                      e.reg.reset_mask, access_name(e.reg.access)));
    for (const map::Field& f : e.reg.fields)
      lines.insert(line("FIELD %s %s %d %d %s", e.name.c_str(), f.name, f.lsb, f.width,
                        access_name(f.access.value_or(e.reg.access))));
  }
  return lines;
}

// The file the build wrote beside board-sim.
TEST(SvdFile, ListsEveryRegisterAndFieldOfTheMap) {
  // SVD_LISTING and DEVICE_SVD_FILE come from the build; the script prints lines in the same
  // format as expected_listing.
  const auto listing = test_support::run({"/usr/bin/python3", SVD_LISTING, DEVICE_SVD_FILE});
  ASSERT_EQ(listing.exit.status(), 0) << listing.exit << "\n" << listing.err;
  std::set<std::string> parsed;
  std::istringstream lines(listing.out);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(parsed.insert(l).second) << "listed twice: " << l;

  const std::set<std::string> expected = expected_listing();
  // Compared both ways, so both missing and extra entries fail.
  for (const std::string& l : expected) EXPECT_TRUE(parsed.count(l)) << "missing from the SVD file: " << l;
  for (const std::string& l : parsed) EXPECT_TRUE(expected.count(l)) << "not in the register map: " << l;
  // Spot checks that pin the format itself: lower-case zero-padded hex, and field access apart
  // from register access.
  EXPECT_TRUE(expected.count("REG 0x40004400 USART2_SR reset=0x000000c0 mask=0xffffffff read-write"));
  EXPECT_TRUE(expected.count("FIELD USART2_SR TXE 7 1 read-only"));
  EXPECT_TRUE(expected.count("FIELD FLASH_OBR RDPRT 1 1 read-only"));  // a field takes its register's access
  EXPECT_TRUE(expected.count("REG 0xe000e424 NVIC_IPR9 reset=0x00000000 mask=0xffffffff read-write"));
}

TEST(SvdFile, IsTheOneTheWriterMakesNow) {
  std::ostringstream text;
  device::svd::write(text);
  // Byte-for-byte, so a change in the writer fails until the file is written again.
  EXPECT_EQ(test_support::read_file(DEVICE_SVD_FILE), text.str()) << DEVICE_SVD_FILE;
}

}  // namespace
