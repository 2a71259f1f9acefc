# gdb pretty-printer for the firmware's register type, port::Reg<T>: prints the
# register's name, its current value read from the target and its fields, e.g.
#   (gdb) p USART2_SR
#   $1 = USART2_SR @ 0x40004400: 0x00c0 = {PE = 0, FE = 0, ..., TC = 1, TXE = 1, LBD = 0, CTS = 0}
# and a port::RegArray32 (NVIC_IPR, AFIO_EXTICR) as its registers' values.
# Names and fields come from stm32f103.svd, which the build writes beside this file.
# Load it with:  source /path/to/build/host/sim/register_printer.py
import os
import xml.etree.ElementTree as ElementTree

import gdb
import gdb.printing

SVD_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stm32f103.svd")


def _number(text):
    return int(text, 0)


class Register:
    def __init__(self, name, fields):
        self.name = name
        self.fields = fields  # [(name, lsb, width)], lowest bit first


def read_svd(path):
    """Every register of the SVD file by address, arrays expanded."""
    registers = {}
    device = ElementTree.parse(path).getroot()
    for peripheral in device.iter("peripheral"):
        prefix = peripheral.findtext("name")
        base = _number(peripheral.findtext("baseAddress"))
        for reg in peripheral.iter("register"):
            fields = [(f.findtext("name"), _number(f.findtext("bitOffset")), _number(f.findtext("bitWidth")))
                      for f in reg.iter("field")]
            fields.sort(key=lambda field: field[1])
            name = reg.findtext("name")
            address = base + _number(reg.findtext("addressOffset"))
            count = _number(reg.findtext("dim") or "1")
            step = _number(reg.findtext("dimIncrement") or "4")
            for index in range(count):
                element = name.replace("%s", str(index)) if count > 1 else name
                registers[address + index * step] = Register(prefix + "_" + element, fields)
    return registers


_registers = None


def registers():
    global _registers
    if _registers is None:
        _registers = read_svd(SVD_FILE)
    return _registers


class RegPrinter:
    """port::Reg<T>: the register at address_, read as a T."""

    def __init__(self, value):
        self.address = int(value["address_"])
        try:
            self.size = value.type.strip_typedefs().template_argument(0).sizeof
        except (RuntimeError, gdb.error):
            self.size = 4  # no template arguments in the debug information: the whole word
        self.register = registers().get(self.address)
        self.value = None
        try:
            data = gdb.selected_inferior().read_memory(self.address, self.size)
            self.value = int.from_bytes(bytes(data), "little")
        except gdb.error:
            pass  # no target, or nothing at the address: shown as unreadable

    def to_string(self):
        name = self.register.name if self.register else "register"
        value = "<unreadable>" if self.value is None else "0x%0*x" % (2 * self.size, self.value)
        return "%s @ 0x%08x: %s" % (name, self.address, value)

    def children(self):
        if self.register is None or self.value is None:
            return
        for name, lsb, width in self.register.fields:
            if lsb < 8 * self.size:
                yield name, (self.value >> lsb) & ((1 << width) - 1)


class RegArrayPrinter:
    """port::RegArray32: the run of 32-bit registers from base_ that the SVD file lists."""

    def __init__(self, value):
        self.base = int(value["base_"])
        self.names = []
        while self.base + 4 * len(self.names) in registers():
            self.names.append(registers()[self.base + 4 * len(self.names)].name)

    def to_string(self):
        if not self.names:
            return "registers @ 0x%08x" % self.base
        return "%s..%s @ 0x%08x" % (self.names[0], self.names[-1], self.base)

    def display_hint(self):
        return "array"

    def children(self):
        for index in range(len(self.names)):
            try:
                data = gdb.selected_inferior().read_memory(self.base + 4 * index, 4)
            except gdb.error:
                return
            yield "[%d]" % index, int.from_bytes(bytes(data), "little")


def build_printer():
    printer = gdb.printing.RegexpCollectionPrettyPrinter("board-registers")
    printer.add_printer("port::Reg", r"^port::Reg<.*>$", RegPrinter)
    printer.add_printer("port::RegArray32", r"^port::RegArray32$", RegArrayPrinter)
    return printer


if os.path.isfile(SVD_FILE):
    gdb.printing.register_pretty_printer(gdb.current_objfile(), build_printer(), replace=True)
else:
    gdb.write("register_printer.py: no SVD file at %s (the build writes it beside board-sim); "
              "registers print as before\n" % SVD_FILE, gdb.STDERR)
