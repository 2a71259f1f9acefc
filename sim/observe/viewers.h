// Set-ups that open the --vcd file usefully in a waveform viewer as written:
// a GTKWave save file (--gtkw) with the pins and their bytes, zoomed to the
// whole run, and a PulseView session set-up (--pulseview) that opens the VCD
// with a 9600-baud UART decoder on each port, RX and TX of one port together.
#pragma once

#include <ostream>
#include <string>

#include "device/time.h"

namespace sim {

struct ViewerSetup {
  std::string vcd_path;  // as given on the command line; made absolute in the files
  device::Picoseconds tick = 0;  // the VCD's time step
  device::Picoseconds end = 0;   // the run's length
};

void write_gtkw(std::ostream& out, const ViewerSetup& setup);
void write_pulseview(std::ostream& out, const ViewerSetup& setup);

}  // namespace sim
