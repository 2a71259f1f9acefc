// What the options name, loaded and checked before any output file is
// written: the module's profile or script, the server's address, the
// scenario with the command line's checks, and the image.
#pragma once

#include <stdexcept>

#include "module/endpoint.h"
#include "module/profile.h"
#include "sim/analysis/elf_image.h"
#include "sim/observe/scenario.h"
#include "sim/run/run_options.h"

namespace sim {

// A run that cannot be set up (exit status 2); the message is one line.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunSetup {
  module::Profile profile;
  module::Endpoint server;
  Scenario scenario;  // the command line's checks first, then the scenario file's steps
  ElfImage image;
};

// Throws SetupError, naming the option at fault.
RunSetup prepare_run(const Options& options);

}  // namespace sim
