/*
 * Parses board-sim's transcript text into TranscriptEvent records, one per byte line, and offers
 * filtered views of them. These are the events or bytes of one port and direction, and a modem
 * dialogue that mixes the module's bytes with the firmware's command lines in brackets.
 */
#include "tests/support/transcript.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "tests/support/files.h"

namespace test_support {

Transcript::Transcript(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  // number counts every line, header and blank lines included, so an error names the line as it
  // stands in the text.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.starts_with("#")) continue;
    std::istringstream fields(line);
    TranscriptEvent e;
    std::string byte;
    // The byte as board-sim writes it: 0x and two hex digits.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Only the first four fields are read, and the quoted character after the byte is ignored. The
    // byte must be exactly four characters, so "0x4" and "0x141" are refused.
    if (!(fields >> e.time >> e.port >> e.direction >> byte) || byte.size() != 4 || !byte.starts_with("0x") ||
        !hex(byte[2]) || !hex(byte[3]))
      throw std::runtime_error("transcript line " + std::to_string(number) + " is not an event: " + line);
    // For "0x0D", stoul("0D", 16) gives 13, which is '\r'.
    e.byte = static_cast<char>(std::stoul(byte.substr(2), nullptr, 16));
    events_.push_back(std::move(e));
  }
}

Transcript Transcript::read(const std::filesystem::path& path) { return Transcript(read_file(path)); }

std::vector<TranscriptEvent> Transcript::on(std::string_view port, std::string_view direction) const {
  std::vector<TranscriptEvent> found;
  for (const auto& e : events_)
    if (e.port == port && e.direction == direction) found.push_back(e);
  return found;
}

std::string Transcript::bytes(std::string_view port, std::string_view direction) const {
  std::string text;
  for (const auto& e : events_)
    if (e.port == port && e.direction == direction) text += e.byte;
  return text;
}

std::string Transcript::modem_dialogue() const {
  std::string text, command;
  bool line_start = true;
  // marker is the position of the current command's "[" in text. Inserting at marker + 1 +
  // command.size() puts each new firmware byte just before the "]".
  std::size_t marker = std::string::npos;
  for (const auto& e : events_) {
    if (e.port != "modem") continue;
    // Module bytes, CR and LF included, are appended at the end, after any bracket already placed.
    if (e.direction != kFromFirmware) {
      text += e.byte;
      continue;
    }
    // The first firmware byte, or one after an LF, opens a new "[]". Firmware "AT\r\n" followed by
    // module "OK\r\n" gives "[AT]OK\r\n".
    if (line_start) {
      marker = text.size();
      text += "[]";
      command.clear();
    }
    line_start = e.byte == '\n';
    if (e.byte != '\r' && e.byte != '\n') {
      text.insert(marker + 1 + command.size(), 1, e.byte);
      command += e.byte;
    }
  }
  return text;
}

}  // namespace test_support
