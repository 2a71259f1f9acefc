// The VCD writer: edges that never collapse or swap at the finest timescale,
// bytes on their own signals, and a waveform of the real dialogue, as written
// by default, that sigrok-cli decodes, wire by wire, into exactly the bytes of
// the transcript.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/observe/vcd.h"
#include "tests/sim/sigrok.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

using device::LineDirection;
using sim::LineEvent;
using sim::Port;

struct Edge {
  std::uint64_t ns;
  char level;
};

// The VCD's edges per wire identifier after the initial levels; fails the
// test on a time stamp that does not increase.
std::map<char, std::vector<Edge>> edges_of(const std::string& vcd) {
  std::map<char, std::vector<Edge>> edges;
  std::istringstream in(vcd.substr(vcd.find("$end\n", vcd.find("$dumpvars"))));
  std::string line;
  std::uint64_t now = 0;
  bool stamped = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      const std::uint64_t t = std::stoull(line.substr(1));
      EXPECT_TRUE(!stamped || t > now) << "time stamp " << t << " after " << now;
      now = t;
      stamped = true;
    } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1')) {
      edges[line[1]].push_back({now, line[0]});
    }
  }
  return edges;
}

TEST(VcdWriter, EdgesKeepTheirOrderAndNeverCollapseAtOneNanosecond) {
  const struct {
    std::string name;
    device::Picoseconds bit_time;  // not a whole number of ns, or under 1 ns
  } cases[] = {{"9600 baud", device::bit_time_for_baud(9600)},
               {"4.5 Mbaud", device::bit_time_for_baud(4'500'000)},
               {"600 ps bits", 600},
               {"1 ps bits", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    sim::VcdWriter vcd(out, 1000);
    // 0x55 toggles at every bit; frames back to back on the console's TX,
    // and overlapping ones on the modem's RX starting half a bit later.
    std::size_t frames = 0;
    for (device::Picoseconds t = 0; frames < 20; t += c.bit_time * device::kFrameBits, ++frames) {
      vcd.on_frame({t, Port::Console, LineDirection::DeviceToPeer, {0x55, c.bit_time}});
      vcd.on_frame({t + c.bit_time / 2, Port::Modem, LineDirection::PeerToDevice, {0x55, c.bit_time}});
    }
    vcd.finish(0);
    EXPECT_TRUE(out.good());
    EXPECT_NE(out.str().find("$timescale 1 ns $end"), std::string::npos);
    auto edges = edges_of(out.str());
    for (char wire : {'!', '$'}) {
      SCOPED_TRACE(wire);
      // Start low, then 0x55's bits 1,0,1,0,1,0,1,0 LSB first, then the stop
      // bit: every bit changes the level, so 10 edges per frame.
      ASSERT_EQ(edges[wire].size(), 10 * frames);
      for (std::size_t i = 0; i < edges[wire].size(); ++i) {
        EXPECT_EQ(edges[wire][i].level, i % 2 == 0 ? '0' : '1') << i;
        if (i > 0) {
          EXPECT_GT(edges[wire][i].ns, edges[wire][i - 1].ns) << i;
        }
        // Rounded to the nearest ns where bits are longer than that (shorter
        // ones are pushed apart).
        const std::uint64_t ideal = i * c.bit_time + (wire == '$' ? c.bit_time / 2 : 0);
        if (c.bit_time >= 1000) {
          EXPECT_EQ(edges[wire][i].ns, (ideal + 500) / 1000) << i;
        }
      }
    }
    EXPECT_TRUE(edges['"'].empty() && edges['#'].empty());
  }
}

TEST(VcdWriter, EachFramesByteHoldsFromItsStopBitOnAtTheDefaultMicrosecond) {
  std::ostringstream out;
  sim::VcdWriter vcd(out);
  const device::Picoseconds bit = device::bit_time_for_baud(9600);  // 104.1666 us
  vcd.on_frame({0, Port::Modem, LineDirection::DeviceToPeer, {'A', bit}});
  vcd.on_frame({20 * bit, Port::Modem, LineDirection::DeviceToPeer, {'T', bit}});
  vcd.finish(40 * bit);
  const std::string text = out.str();
  EXPECT_NE(text.find("$timescale 1 us $end"), std::string::npos);
  EXPECT_NE(text.find("$var real 1 ' PA2_USART2_TX_byte $end"), std::string::npos) << text;
  // The stop bit of 'A' starts at 9 bits (937.5 us, rounded to the nearest us), of 'T' 20 bits later.
  EXPECT_NE(text.find("#938\n1#\nr65 '\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#3021\n1#\nr84 '\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("#4167\n")) << text;
  // Only the pins are edges: the byte lines are real values, which logic-analyser input passes over.
  EXPECT_EQ(edges_of(text)['#'].size(), 6u + 8);  // 'A' (0x41) changes the level 6 times, 'T' (0x54) 8
}

class SigrokDecode : public test_support::ScratchTest {};

TEST_F(SigrokDecode, EachWireOfTheDialogueDecodesToTheTranscript) {
  if (!test_support::require_image(test_support::target_image())) return;
  if (!sim_test::sigrok_installed()) GTEST_SKIP() << "sigrok-cli is not installed";
  const auto run = test_support::run(test_support::board_sim(
      {"--console-input", "1", "--serve", "--server", "127.0.0.1:0", "--vcd", file("run.vcd").string(),
       "--transcript", file("run.txt").string(), test_support::target_image().path}));
  ASSERT_EQ(run.exit.status(), 0) << run.exit << ": " << run.err;

  // As a user would decode it (one decoder per wire, all in one pass).
  const std::vector<std::string> wires = {"PA9_USART1_TX", "PA10_USART1_RX", "PA2_USART2_TX", "PA3_USART2_RX"};
  const auto sigrok = sim_test::sigrok_uart(file("run.vcd").string(), wires);
  EXPECT_EQ(sigrok.exit.status(), 0) << sigrok.exit << ": " << sigrok.output;
  const auto& decoded = sigrok.bytes;
  const auto transcript = test_support::Transcript::read(file("run.txt"));
  const struct {
    std::size_t wire;
    std::string port, direction;
  } lines[] = {{0, "console", "firmware->peer"},
               {1, "console", "peer->firmware"},
               {2, "modem", "firmware->peer"},
               {3, "modem", "peer->firmware"}};
  for (const auto& l : lines) {
    SCOPED_TRACE(wires[l.wire]);
    const std::string expected = transcript.bytes(l.port, l.direction);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(decoded.count(l.wire) ? decoded.at(l.wire) : "", expected);
  }
  EXPECT_EQ(transcript.bytes("console"), run.out);
}

}  // namespace
