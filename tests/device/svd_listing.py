# Prints every register of an SVD file, arrays expanded, one line each, then
# its fields, as the register map test lists them:
#   REG 0x40004400 USART2_SR reset=0x000000c0 mask=0xffffffff read-write
#   FIELD USART2_SR TXE 7 1 read-only
import sys
import xml.etree.ElementTree as ElementTree


def number(text):
    return int(text, 0)


device = ElementTree.parse(sys.argv[1]).getroot()
default_access = device.findtext("access")
for peripheral in device.find("peripherals").findall("peripheral"):
    prefix = peripheral.findtext("name")
    base = number(peripheral.findtext("baseAddress"))
    for reg in peripheral.find("registers").findall("register"):
        count = number(reg.findtext("dim") or "1")
        step = number(reg.findtext("dimIncrement") or "4")
        access = reg.findtext("access") or default_access
        for index in range(count):
            name = prefix + "_" + reg.findtext("name").replace("%s", str(index) if count > 1 else "")
            print("REG 0x%08x %s reset=0x%08x mask=0x%08x %s" % (
                base + number(reg.findtext("addressOffset")) + index * step, name,
                number(reg.findtext("resetValue")), number(reg.findtext("resetMask")), access))
            for field in reg.find("fields").findall("field"):
                print("FIELD %s %s %d %d %s" % (name, field.findtext("name"), number(field.findtext("bitOffset")),
                                                number(field.findtext("bitWidth")), field.findtext("access") or access))
