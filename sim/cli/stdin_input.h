// Whether stdin can be the console's input when it is neither a terminal nor
// replaced by --console-input or a scenario.
#pragma once

#include <optional>
#include <string>

namespace sim {

struct StdinCheck {
  std::optional<std::string> error;    // nothing can be read (a directory): a usage error
  std::optional<std::string> warning;  // closed: the run goes on with no console input
};
// Looks at stdin before anything else is opened: a closed stdin is replaced
// by /dev/null, so that no file board-sim opens later takes descriptor 0 and
// is read as the console's input. What it found is told only if the console
// reads stdin.
StdinCheck inspect_stdin();

}  // namespace sim
