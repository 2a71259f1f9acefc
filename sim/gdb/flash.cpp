// gdb's `load`: the flash programming packets. Erases and writes gather the
// new contents; vFlashDone puts them in a world built anew (the whole board
// from reset, its history of reverse execution starting there), so that a
// rebuilt image runs without restarting board-sim.
#include <algorithm>
#include <charconv>
#include <iostream>

#include "sim/gdb/target.h"

namespace sim::gdb {
namespace {

std::optional<std::uint64_t> hex_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> Target::flash_offset(std::uint32_t address, std::uint64_t length) {
  std::uint64_t offset = address;
  if (address >= kFlashBase) offset = address - std::uint64_t{kFlashBase};
  if (offset + length > kFlashSize) return std::nullopt;
  return static_cast<std::uint32_t>(offset);
}

// "ADDR,LENGTH": erased flash reads all ones.
std::string Target::flash_erase(std::string_view range) {
  const auto comma = range.find(',');
  const auto address = hex_number(range.substr(0, comma));
  const auto length = comma == std::string_view::npos ? std::nullopt : hex_number(range.substr(comma + 1));
  const auto offset = address && length && *address <= 0xFFFFFFFFu ? flash_offset(static_cast<std::uint32_t>(*address), *length)
                                                                   : std::nullopt;
  if (!offset) return "E01";
  if (!flashing_) {
    flashing_.emplace();
    if (!world_->board().debug_read(kFlashBase, kFlashSize, *flashing_)) return "E01";
  }
  std::fill_n(flashing_->begin() + *offset, *length, std::uint8_t{0xFF});
  return "OK";
}

// "ADDR:DATA", the data as bytes.
std::string Target::flash_write(std::string_view args) {
  const auto colon = args.find(':');
  const auto address = hex_number(args.substr(0, colon));
  if (colon == std::string_view::npos || !address || *address > 0xFFFFFFFFu) return "E01";
  const auto data = args.substr(colon + 1);
  const auto offset = flash_offset(static_cast<std::uint32_t>(*address), data.size());
  if (!offset || !flashing_) return "E01";  // gdb erases before it writes
  std::copy(data.begin(), data.end(), flashing_->begin() + *offset);
  return "OK";
}

std::string Target::flash_done() {
  if (!flashing_) return "OK";
  loaded_flash_ = std::move(flashing_);
  flashing_.reset();
  world_->forget_history();
  world_.reset();  // before the new one: they share the journal
  auto world = make_world_();
  world->board().load_flash(*loaded_flash_);
  world->board().enable_debugging();
  attach(*world);
  world_ = std::move(world);
  pauses_.clear();
  reason_ = Reason::Pause;
  ended_.reset();
  watch_hit_.reset();
  at_history_start_ = false;
  signal_ = 5;
  std::cerr << "board-sim: flash programmed by the debugger: the board starts again from reset" << std::endl;
  return "OK";
}

}  // namespace sim::gdb
