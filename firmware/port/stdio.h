// Standard output as firmware sources see it: `FILE` and `printf`, whose every
// character goes through the firmware's own fputc (system/usart).
//
// On the target this is the C library's own stdio (picolibc); the firmware's
// fputc replaces the library's. On the host the firmware must not touch the
// host C library's stdout, so FILE and printf come from the host port: its
// printf formats like the C library and hands every character to the
// firmware's fputc. Include this only in firmware sources, never in headers:
// on the host it cannot share a translation unit with <stdio.h>.
#pragma once

#include "port/stream.h"

#if !defined(FIRMWARE_TARGET)
using port::host_stdio::FILE;
using port::host_stdio::printf;
#endif
