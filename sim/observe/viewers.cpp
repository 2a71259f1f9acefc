#include "sim/observe/viewers.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "sim/observe/vcd.h"

namespace sim {
namespace {

std::string absolute(const std::string& path) {
  std::error_code error;
  const auto full = std::filesystem::absolute(path, error);
  return error ? path : full.lexically_normal().string();
}

// A path inside a double-quoted setting: backslash and quote escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void write_gtkw(std::ostream& out, const ViewerSetup& s) {
  // GTKWave's zoom z shows 2^-z / 200 time steps per pixel (200 being its
  // pixels per frame; measured: z = -10 shows 5.12 steps a pixel). The whole
  // run then fits the wave area of a window 1400 pixels wide (about 840 of them).
  constexpr double kWavePixels = 800, kGtkwavePixelsPerFrame = 200;
  const double steps = std::max(1.0, static_cast<double>(s.end) / static_cast<double>(std::max<device::Picoseconds>(s.tick, 1)));
  const double zoom = -std::log2(steps * kGtkwavePixelsPerFrame / kWavePixels);
  char zoom_line[64];
  std::snprintf(zoom_line, sizeof zoom_line, "*%.6f 0", zoom);
  out << "[*] GTKWave save file written by board-sim\n"
      << "[dumpfile] " << quoted(absolute(s.vcd_path)) << "\n"
      << "[timestart] 0\n[size] 1400 600\n[pos] -1 -1\n"
      << zoom_line << " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"
      << "[treeopen] board.\n[signals_width] 260\n[sst_expanded] 1\n[sst_width] 200\n";
  // Per wire: the pin (binary, right-justified), then its byte value (decimal).
  for (const char* wire : kVcdWires) {
    out << "@28\nboard." << wire << "\n"
        << "@24\nboard." << wire << "_byte\n";
  }
  out << "[pattern_trace] 1\n[pattern_trace] 0\n";
}

void write_pulseview(std::ostream& out, const ViewerSetup& s) {
  // PulseView's session set-up is a Qt settings file: the input file, then a
  // UART decoder per port whose RX and TX are that port's two pins, at 9600
  // baud, shown as ASCII.
  struct PortPins {
    const char* rx;
    const char* tx;
  } ports[] = {{"PA10_USART1_RX", "PA9_USART1_TX"}, {"PA3_USART2_RX", "PA2_USART2_TX"}};
  out << "[General]\n"
      << "decode_signals=" << std::size(ports) << "\n"
      << "generated_signals=0\nmeta_objs=0\nviews=1\n"
      << "device_type=inputfile\n"
      << "\n[device]\n"
      << "filename=" << absolute(s.vcd_path) << "\nformat=vcd\noptions=0\n";
  for (std::size_t i = 0; i < std::size(ports); ++i) {
    const char* name = i == 0 ? "USART1 (console)" : "USART2 (module)";
    out << "\n[decode_signal" << i << "]\n"
        << "name=" << name << "\nenabled=true\nconversion_type=0\n"
        << "decoders=1\n"
        << "decoder0\\id=uart\ndecoder0\\visible=true\n"
        << "decoder0\\options=2\n"
        // GVariant values as PulseView stores them, native byte order: the
        // decoder's baud rate is an int64 ('x'; another type fails to create
        // the decoder), its format a string ('s').
        << "decoder0\\option0\\name=baudrate\ndecoder0\\option0\\type=x\n"
        << "decoder0\\option0\\value=@ByteArray(\\x80%\\0\\0\\0\\0\\0\\0)\n"
        << "decoder0\\option1\\name=format\ndecoder0\\option1\\type=s\n"
        << "decoder0\\option1\\value=@ByteArray(ascii\\0)\n"
        << "channels=2\n"
        << "channel0\\name=RX\nchannel0\\assigned_signal_name=" << ports[i].rx << "\n"
        << "channel1\\name=TX\nchannel1\\assigned_signal_name=" << ports[i].tx << "\n";
  }
}

}  // namespace sim
