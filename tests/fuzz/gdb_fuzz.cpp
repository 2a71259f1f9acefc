// Fuzz target: the debug server's packet handling on the real debug image. The
// input is a byte stream from a client (seeded with gdb-multiarch's own
// traffic of a session); it is split into packets as the server splits them and
// each packet is served by the debug target. Checks: no crash, no undefined
// behaviour, memory bounded (libFuzzer's -rss_limit_mb), and after any stream
// the target still answers '?' with a stop reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "module/profile.h"
#include "sim/gdb/packet.h"
#include "sim/gdb/target.h"
#include "sim/run/world.h"

namespace {

constexpr std::size_t kMaxPackets = 48;  // enough for a session's start and a few requests each

struct Fixture {
  sim::ElfImage image = sim::ElfImage::load(GDB_FUZZ_IMAGE);
  sim::WorldOptions options;
  sim::RunLimits limits;
  Fixture() {
    options.profile = module::load_profile("default");
    options.console_input = "1\r";
    // A continue runs the first milliseconds of the set-up, not the whole dialogue.
    limits.until_idle = true;
    limits.max_time = device::milliseconds(20);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  sim::Journal journal;
  auto make_world = [&] { return std::make_unique<sim::World>(fixture.image, fixture.options, &journal); };
  sim::gdb::Target target(make_world, make_world(), fixture.limits);

  sim::gdb::PacketReader reader;
  std::vector<sim::gdb::Event> events;
  reader.feed(std::string_view(reinterpret_cast<const char*>(data), size), events);
  std::size_t served = 0;
  for (const auto& event : events) {
    if (event.kind != sim::gdb::Event::Kind::Packet) continue;
    const std::string& packet = event.payload;
    // Detach and kill end the session in the server, before the target sees them.
    if (packet.starts_with('D') || packet == "k" || packet.starts_with("vKill")) break;
    if (++served > kMaxPackets || target.finished()) break;
    const std::string reply = target.handle(packet);
    FUZZ_CHECK(reply.size() <= 2 * sim::gdb::kMaxPacket, "reply of " + std::to_string(reply.size()) + " bytes");
  }
  const std::string stop = target.handle("?");
  FUZZ_CHECK(!stop.empty() && stop[0] == 'T', "'?' answered with '" + stop + "'");
  return 0;
}
