/*
 * Writes a CMSIS-SVD XML description of the device from register_map. A header and device-level
 * defaults come first, then a fixed cpu block, then each peripheral with its address blocks,
 * interrupts, registers and fields. The Xml helper writes one element per line and tracks nesting
 * only as an indent counter. Every open() therefore needs a matching close(), and only element
 * text is escaped, not tag names.
 */
#include "device/svd/svd_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "device/register_map.h"
#include "device/register_names.h"

namespace device::svd {
namespace {

using register_map::Access;

// Replaces &, <, > and " with entities so that names and descriptions can sit between tags; every
// other character is copied as is.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// `digits` is a minimum width: hex(0x10, 3) gives 0x010 and hex(0x400, 1) gives 0x400. The buffer
// holds 0x, eight digits and the terminator.
std::string hex(std::uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// ReadWrite, and any value not listed, gives read-write.
const char* access_name(Access access) {
  switch (access) {
    case Access::ReadOnly: return "read-only";
    case Access::WriteOnly: return "write-only";
    case Access::ReadWrite: break;
  }
  return "read-write";
}

// One element per line, indented by `depth` levels of two spaces.
class Xml {
 public:
  // `depth` is the indent level for the next line. The class does not check that close() names the
  // tag that was opened.
  Xml(std::ostream& out, int depth) : out_(out), depth_(depth) {}
  void open(const char* tag) {
    indent();
    out_ << '<' << tag << ">\n";
    ++depth_;
  }
  void close(const char* tag) {
    // Decrementing first puts the closing tag at the same indent as its opening tag.
    --depth_;
    indent();
    out_ << "</" << tag << ">\n";
  }
  void element(const char* tag, std::string_view text) {
    indent();
    out_ << '<' << tag << '>' << escaped(text) << "</" << tag << ">\n";
  }

 private:
  void indent() { out_ << std::string(2 * depth_, ' '); }
  std::ostream& out_;
  int depth_;
};

// A register with count above 1 becomes one SVD array of count registers 4 bytes apart, its name
// ending in %s for the index.
void write_register(Xml& xml, const register_map::Register& reg) {
  xml.open("register");
  if (reg.count > 1) {
    xml.element("dim", std::to_string(reg.count));
    xml.element("dimIncrement", "0x4");
    xml.element("name", std::string(reg.name) + "%s");
  } else {
    xml.element("name", reg.name);
  }
  xml.element("description", reg.description);
  // Offsets are written with at least three hex digits; reset values and masks with eight.
  xml.element("addressOffset", hex(reg.offset, 3));
  xml.element("size", std::to_string(register_map::kRegisterBits));
  xml.element("access", access_name(reg.access));
  xml.element("resetValue", hex(reg.reset));
  xml.element("resetMask", hex(reg.reset_mask));
  xml.open("fields");
  for (const register_map::Field& field : reg.fields) {
    xml.open("field");
    xml.element("name", field.name);
    xml.element("description", field.description);
    xml.element("bitOffset", std::to_string(field.lsb));
    xml.element("bitWidth", std::to_string(field.width));
    // A field says its access only where it differs from its register's.
    if (field.access && *field.access != reg.access) xml.element("access", access_name(*field.access));
    xml.close("field");
  }
  xml.close("fields");
  xml.close("register");
}

void write_peripheral(Xml& xml, const register_map::Peripheral& peripheral) {
  xml.open("peripheral");
  xml.element("name", peripheral.name);
  xml.element("description", peripheral.description);
  // groupName repeats the name, so each peripheral forms a group of its own.
  xml.element("groupName", peripheral.name);
  xml.element("baseAddress", hex(peripheral.base));
  for (const register_map::AddressBlock& block : peripheral.blocks) {
    xml.open("addressBlock");
    xml.element("offset", hex(block.offset, 1));
    xml.element("size", hex(block.size, 1));
    xml.element("usage", "registers");
    xml.close("addressBlock");
  }
  for (const unsigned irq : peripheral.interrupts) {
    xml.open("interrupt");
    const char* name = irq_name(irq);
    // irq_name() may return null; the interrupt then takes the peripheral's name.
    xml.element("name", name ? name : peripheral.name);
    xml.element("value", std::to_string(irq));
    xml.close("interrupt");
  }
  xml.open("registers");
  for (const register_map::Register& reg : peripheral.registers) write_register(xml, reg);
  xml.close("registers");
  xml.close("peripheral");
}

}  // namespace

// The <device> element is written by hand, so Xml starts one level in and the closing tag is
// written by hand too. The device-level size, access and reset values are defaults that each
// register restates for itself.
void write(std::ostream& out) {
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n";
  Xml xml(out, 1);
  xml.element("name", "STM32F103");
  xml.element("version", "1.0");
  xml.element("description",
              "STM32F103 (medium density): the peripherals and core registers the board simulator models");
  xml.open("cpu");
  xml.element("name", "CM3");
  xml.element("revision", "r1p1");
  xml.element("endian", "little");
  xml.element("mpuPresent", "false");
  xml.element("fpuPresent", "false");
  xml.element("nvicPrioBits", "4");
  xml.element("vendorSystickConfig", "false");
  xml.close("cpu");
  xml.element("addressUnitBits", "8");
  xml.element("width", "32");
  xml.element("size", "32");
  xml.element("access", "read-write");
  xml.element("resetValue", hex(0));
  xml.element("resetMask", hex(~0u));
  xml.open("peripherals");
  for (const register_map::Peripheral& peripheral : register_map::peripherals()) write_peripheral(xml, peripheral);
  xml.close("peripherals");
  out << "</device>\n";
}

}  // namespace device::svd
