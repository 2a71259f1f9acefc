// board-sim's transcript (--transcript): a header line starting with '#',
// then a line per byte on a serial line, in time order:
//   0.001155194444  modem    firmware->peer  0x41 'A'
// the virtual time in seconds, the line ("console" or "modem"), the
// direction, the byte and, when it is printable, the byte quoted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline constexpr std::string_view kFromFirmware = "firmware->peer";
inline constexpr std::string_view kToFirmware = "peer->firmware";

struct TranscriptEvent {
  std::string time;  // as written
  std::string port;
  std::string direction;
  char byte = 0;

  bool operator==(const TranscriptEvent&) const = default;
};

class Transcript {
 public:
  // Throws std::runtime_error on a line that is neither the header nor an event.
  explicit Transcript(std::string_view text);
  static Transcript read(const std::filesystem::path& path);

  const std::vector<TranscriptEvent>& events() const { return events_; }
  // The events on `port` in `direction`, in order.
  std::vector<TranscriptEvent> on(std::string_view port, std::string_view direction = kFromFirmware) const;
  // Their bytes.
  std::string bytes(std::string_view port, std::string_view direction = kFromFirmware) const;
  // The modem line in time order: what the module sent, with "[COMMAND]"
  // where the firmware began to send each command line (its CR LF left out).
  std::string modem_dialogue() const;

 private:
  std::vector<TranscriptEvent> events_;
};

}  // namespace test_support
