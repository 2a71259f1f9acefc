// Host side of the seam: register accesses and accesses to handler-shared data
// are forwarded to the executor bound below (normally port::host::Board, which
// owns the device model). Every one of them is a point at which virtual time
// advances and due interrupt handlers run, as between two instructions on the core.
#pragma once

#include "port/types.h"

namespace port::access {

// What executes the firmware on the host.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual u32 register_read(u32 address, unsigned size) = 0;
  virtual void register_write(u32 address, unsigned size, u32 value) = 0;
  // `where` is the address of the shared object in host memory.
  virtual void shared_access(const volatile void* where, bool is_write) = 0;
  virtual void wait_for_interrupt() = 0;
  virtual void idle() = 0;
};

// The executor in force; firmware code must not run on the host without one.
Executor& executor();
void bind_executor(Executor* executor);

template <typename T>
inline T load(u32 address) {
  return static_cast<T>(executor().register_read(address, sizeof(T)));
}

template <typename T>
inline void store(u32 address, T value) {
  executor().register_write(address, sizeof(T), value);
}

// A byte, half-word or word shared between the main flow and interrupt handlers.
// Zero-initialised in static storage like its target counterpart (no constructor).
template <typename T>
struct Shared {
  T raw;

  operator T() const {
    executor().shared_access(&raw, false);
    return *static_cast<const volatile T*>(&raw);
  }
  Shared& operator=(T value) {
    executor().shared_access(&raw, true);
    *static_cast<volatile T*>(&raw) = value;
    return *this;
  }
  Shared& operator=(const Shared&) = delete;
};

inline void wait_for_interrupt() { executor().wait_for_interrupt(); }
inline void idle() { executor().idle(); }

}  // namespace port::access
