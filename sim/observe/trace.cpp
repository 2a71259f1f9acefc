/*
 * Turns the board's register-access and exception callbacks into the --trace text, one line per
 * event: the constructor writes the header and registers both callbacks, and the destructor
 * unregisters them. Each line has the virtual time, the event, the register or exception name, the
 * size and value, and the pc as an address with a demangled symbol. Register names and pc
 * descriptions are cached by address and by pc, so the board is asked about each distinct value
 * only once.
 */
#include "sim/observe/trace.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "device/register_names.h"
#include "sim/observe/expectations.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

// "_ZN4port3RegImEoREm" as "port::Reg<unsigned long>::operator|=(unsigned long)"; other names as they are.
std::string demangled(const std::string& name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so it is owned here with free as the deleter; the
  // buffer is released on every return path.
  const std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                          &std::free);
  // A nonzero status means the name is not a valid mangled name, as with C symbols like "main", so
  // it is returned unchanged.
  return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace

TraceWriter::TraceWriter(std::ostream& out, Board& board) : board_(board), out_(out) {
  out_ << "# virtual time (s)  event   register      size  value       pc\n";
  // The callbacks capture `this`, which is why the destructor clears both before the writer goes
  // away.
  board_.on_access([this](const device::BusAccess& a, std::uint32_t pc) { access(a, pc); });
  board_.on_exception([this](const ExceptionEvent& e) { exception(e); });
}

TraceWriter::~TraceWriter() {
  board_.on_access(nullptr);
  board_.on_exception(nullptr);
}

const std::string& TraceWriter::where(std::uint32_t pc) {
  // try_emplace adds an empty entry only the first time a pc is seen; references to unordered_map
  // elements stay valid across rehashing, so the returned reference outlives later insertions.
  auto [it, added] = where_.try_emplace(pc);
  if (added) {
    // "0x08000123 (main+0x12)" from the board, shown as "0x08000123 <main+0x12>", demangled.
    std::string text = board_.describe(pc);
    // Example: "0x08000123 (main+0x12)" has open = 10 and size 22, so the symbol is substr(12, 9)
    // = "main+0x12". Text without " (" or a closing ')' is kept as is.
    if (const auto open = text.find(" ("); open != std::string::npos && text.back() == ')') {
      std::string symbol = text.substr(open + 2, text.size() - open - 3), offset;
      // rfind takes only the last "+0x" as the offset, so "+0x" earlier in a symbol stays part of
      // the name.
      if (const auto plus = symbol.rfind("+0x"); plus != std::string::npos) {
        offset = symbol.substr(plus);
        symbol.resize(plus);
      }
      text = text.substr(0, open) + " <" + demangled(symbol) + offset + ">";
    }
    it->second = std::move(text);
  }
  return it->second;
}

void TraceWriter::access(const device::BusAccess& a, std::uint32_t pc) {
  auto [name, added] = registers_.try_emplace(a.address);
  if (added) name->second = device::register_name(a.address);
  char value[16];
  // There are two hex digits per byte of access size: a 2-byte 0x41 prints as "0x0041".
  std::snprintf(value, sizeof value, "0x%0*X", a.size * 2, a.value);
  char line[96];
  std::snprintf(line, sizeof line, "%-18s  %-6s  %-12s  %u     %-10s  ", seconds_text(a.time, 12).c_str(),
                a.write ? "write" : "read", name->second.c_str(), static_cast<unsigned>(a.size), value);
  out_ << line << where(pc) << (a.ok ? "" : "  (bus error)") << '\n';
}

void TraceWriter::exception(const ExceptionEvent& e) {
  char line[96];
  std::snprintf(line, sizeof line, "%-18s  %-6s  %s (exception %u)  ", seconds_text(e.time, 12).c_str(),
                e.entry ? "entry" : "return", exception_title(e.number).c_str(), e.number);
  out_ << line << where(e.pc) << '\n';
}

}  // namespace sim
