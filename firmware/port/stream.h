// The standard library's stream type, under a name that does not collide with
// the host C library's when firmware headers are included by host test code.
#pragma once

#if defined(FIRMWARE_TARGET)
#include <stdio.h>
namespace port {
using File = ::FILE;
}
#else
#include "port/host/stdio.h"
namespace port {
using File = host_stdio::FILE;
}
#endif
