/*
 * Writes the --transcript file: a header on construction, then one line per serial frame with the
 * start time to 12 decimals, the port, the direction and the byte.
 */
#include "sim/observe/transcript.h"

#include <cstdio>

#include "sim/observe/text.h"

namespace sim {
namespace {

// Any port other than Console is named "modem".
const char* port_name(Port p) { return p == Port::Console ? "console" : "modem"; }

}  // namespace

TranscriptWriter::TranscriptWriter(std::ostream& out) : out_(out) {
  out_ << "# virtual time (s)  line  direction  byte\n";
}

void TranscriptWriter::on_frame(const LineEvent& e) {
  char text[96];
  const unsigned c = e.frame.data;
  const char* direction = e.direction == device::LineDirection::DeviceToPeer ? "firmware->peer" : "peer->firmware";
  // Only printable ASCII (0x20 to 0x7E) also shows as a quoted character, so control bytes never
  // break the line.
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(text, sizeof text, "%s  %-7s  %s  0x%02X '%c'\n", seconds_text(e.start, 12).c_str(), port_name(e.port),
                  direction, c, static_cast<char>(c));
  else
    std::snprintf(text, sizeof text, "%s  %-7s  %s  0x%02X\n", seconds_text(e.start, 12).c_str(), port_name(e.port),
                  direction, c);
  out_ << text;
}

}  // namespace sim
