/*
 * Keeps the one executor that every host-side firmware access reaches; bind_executor replaces it,
 * null included, and executor() aborts the process while none is bound.
 */
#include <cstdio>
#include <cstdlib>

#include "port/host/access.h"

namespace port::access {
namespace {
Executor* bound_executor = nullptr;
}  // namespace

Executor& executor() {
  if (bound_executor == nullptr) {
    std::fputs("firmware code ran on the host with no executor bound (create a port::host::Board first)\n",
               stderr);
    std::abort();
  }
  return *bound_executor;
}

void bind_executor(Executor* executor) { bound_executor = executor; }

}  // namespace port::access
