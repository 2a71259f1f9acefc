// SIGINT, SIGTERM and SIGHUP end a run cleanly: the first one is noted and
// the run ends at its next slice boundary, with every output written up to
// there; a second one ends the process at once (the terminal restored first).
#pragma once

namespace sim {

class StopSignals {
 public:
  // Installs the handlers (also one for SIGQUIT and SIGABRT that restores the
  // terminal before the default action). One instance at a time.
  StopSignals();
  // Puts back the previous handlers.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal received, or 0.
  static int received();
};

}  // namespace sim
