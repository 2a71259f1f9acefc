/*
 * Writes a RunSummary as one indented JSON object whose keys stay in insertion order. write_report
 * adds optional blocks only when their inputs exist: the image details, line byte counts, server
 * bytes, rules that never fired, expectations and the fault. Text that may hold any bytes goes
 * through put_text, which keeps the JSON valid UTF-8 and adds an exact hex copy when bytes had to
 * be replaced. fault_json gives the fault's registers and its recent peripheral accesses in hex.
 */
#include "sim/observe/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "sim/analysis/hex.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

// The *_s fields use these floating seconds, while the *_ps fields keep the exact integer
// picoseconds beside them.
double seconds(device::Picoseconds t) { return static_cast<double>(t) / static_cast<double>(device::kPicosecondsPerSecond); }

// Sets `key` to `bytes` as UTF-8 text, and "<key>_hex" to the exact bytes when
// that text had to replace some of them.
void put_text(Json& object, const std::string& key, std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string text;
  bool replaced = false;
  // Every byte that does not start a well-formed sequence becomes one U+FFFD. For example, "a",
  // 0xFF, "b" gives the text "a" U+FFFD "b" and a companion "61ff62".
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      text += kReplacement;
      replaced = true;
      ++at;
    } else {
      text.append(bytes, at, length);
      at += length;
    }
  }
  object[key] = text;
  if (replaced) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // The hex copy covers the whole input, two lowercase digits per byte, and not just the bytes
    // that were replaced.
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      hex += kHex[c >> 4];
      hex += kHex[c & 0xF];
    }
    object[key + "_hex"] = hex;
  }
}

Json fault_json(const Fault& f, const Board& board) {
  Json j;
  j["exception"] = f.exception;
  put_text(j, "reason", f.reason);
  j["pc"] = hex(f.pc);
  put_text(j, "where", board.describe(f.pc));
  // The address key is present only when the fault carries an address.
  if (f.address) j["address"] = hex(*f.address);
  Json registers;
  // Registers are named r0 upward by index, and the number of them comes from the size of the
  // register array.
  for (std::size_t i = 0; i < f.registers.r.size(); ++i) registers["r" + std::to_string(i)] = hex(f.registers.r[i]);
  registers["sp"] = hex(f.registers.sp);
  registers["lr"] = hex(f.registers.lr);
  registers["pc"] = hex(f.registers.pc);
  registers["xpsr"] = hex(f.registers.xpsr);
  j["registers"] = registers;
  Json accesses = Json::array();
  for (const auto& a : f.last_accesses) {
    // Each access gives its time twice, as float seconds and as exact picoseconds.
    accesses.push_back({{"time_s", seconds(a.time)},
                        {"time_ps", a.time},
                        {"op", a.write ? "write" : "read"},
                        {"size", a.size},
                        {"address", hex(a.address)},
                        {"value", hex(a.value)},
                        {"ok", a.ok}});
  }
  j["last_accesses"] = accesses;
  return j;
}

}  // namespace

void write_report(std::ostream& out, const RunSummary& in) {
  using device::LineDirection;
  const auto& st = in.stats;
  Json j;
  put_text(j, "image", in.image);
  // The image format and symbol fields need the board, so both are left out when there is none.
  if (in.board) {
    // A flat image (binary, Intel HEX) has no symbols: addresses appear without names.
    j["image_format"] = in.board->image().format();
    j["image_symbols"] = in.board->image().has_symbols();
  }
  put_text(j, "module_profile", in.module_profile);
  j["end"] = in.end;
  if (in.signal != 0) j["signal"] = in.signal;
  j["exit_status"] = in.exit_status;
  if (!in.waiting_at.empty()) put_text(j, "waiting_at", in.waiting_at);
  j["virtual_time_s"] = seconds(in.virtual_time);
  j["virtual_time_ps"] = in.virtual_time;
  j["instructions"] = st.instructions;
  j["cycles"] = st.cycles;
  j["exception_entry_cycles"] = st.exception_cycles;
  j["idle_cycles"] = st.idle_cycles;
  j["exceptions_taken"] = st.exceptions_taken;
  j["resets"] = st.resets;
  j["stack"] = {{"bottom", hex(in.stack.bottom)},
                {"top", hex(in.stack.top)},
                {"size", in.stack.top - in.stack.bottom},
                {"high_water_bytes", in.stack.high_water},
                {"reached_bottom", in.stack.reached_bottom}};
  // The byte counts appear only when a LineRecorder was given.
  if (in.lines) {
    auto line = [&](Port p) {
      return Json{{"firmware_to_peer", in.lines->bytes(p, LineDirection::DeviceToPeer)},
                  {"peer_to_firmware", in.lines->bytes(p, LineDirection::PeerToDevice)}};
    };
    j["bytes"] = {{"console", line(Port::Console)}, {"modem", line(Port::Modem)}};
  }
  if (!in.module_state.empty()) put_text(j, "module_state", in.module_state);
  if (!in.module_network_error.empty()) put_text(j, "module_network_error", in.module_network_error);
  // The server block appears only when received bytes were kept. The count can be higher than the
  // number of bytes given, and the tail appears only when it is not empty.
  if (in.server_received) {
    auto text = [](const std::vector<std::uint8_t>& bytes) {
      return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    j["server_received_bytes"] = in.server_received_bytes;
    put_text(j, "server_received", text(*in.server_received));
    if (!in.server_received_tail.empty()) put_text(j, "server_received_tail", text(in.server_received_tail));
  }
  j["guard"] = in.guard;
  if (!in.rules_never_fired.empty()) {
    Json rules = Json::array();
    // Each rule goes through put_text in a scratch object so that stray bytes are replaced; only
    // the "rule" text is pushed, and any hex companion is not copied.
    for (const auto& rule : in.rules_never_fired) {
      Json text;
      put_text(text, "rule", rule);
      rules.push_back(text["rule"]);
    }
    j["module_rules_never_fired"] = rules;
  }
  // The expectations are parsed again so they nest as a JSON array rather than a quoted string;
  // nlohmann's parse throws if the text is not valid JSON.
  if (!in.expectations_json.empty()) j["expectations"] = Json::parse(in.expectations_json);
  // When there is a fault, the board pointer is dereferenced too, so the board must be set
  // whenever the fault is.
  j["fault"] = in.fault ? fault_json(*in.fault, *in.board) : Json(nullptr);
  out << j.dump(2) << '\n';
}

}  // namespace sim
