// Target side of the seam: each register access is one volatile load or store
// of the register's width; shared data is plain volatile memory.
#pragma once

#include "port/types.h"

namespace port::access {

template <typename T>
inline T load(u32 address) {
  return *reinterpret_cast<const volatile T*>(address);
}

template <typename T>
inline void store(u32 address, T value) {
  *reinterpret_cast<volatile T*>(address) = value;
}

template <typename T>
using Shared = volatile T;

inline void wait_for_interrupt() { __asm__ volatile("wfi"); }

inline void idle() { __asm__ volatile(""); }

}  // namespace port::access
