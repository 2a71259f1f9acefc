/*
 * Formats printf output into a host string, then hands it one character at a time to the
 * firmware's fputc on __stdout, so host builds print through the firmware's own output path.
 */
#include "port/host/stdio.h"

#include <cstdarg>
#include <cstdio>
#include <string>

// The C library's output hooks, which the firmware supplies (system/usart).
int fputc(int ch, port::host_stdio::FILE* f);
extern port::host_stdio::FILE __stdout;

namespace port::host_stdio {

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring consumes a va_list, so the length is taken on a copy and the untouched args do the
  // real formatting.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    return length;
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  for (int i = 0; i < length; ++i) fputc(static_cast<unsigned char>(text[static_cast<std::size_t>(i)]), &__stdout);
  return length;
}

}  // namespace port::host_stdio
