// The host's stand-in for the C library's standard output, used by firmware
// code built for the host (see port/stdio.h).
#pragma once

namespace port::host_stdio {

// The stream type: as in the target's library retargeting, one handle.
struct FILE {
  int handle;
};

// Formats like the C library's printf and hands every character, in order, to
// the firmware's fputc with __stdout as the stream. Returns the number of characters.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace port::host_stdio
