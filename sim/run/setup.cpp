/*
 * Loads and checks what the options name, in order: the module's profile or script, the server's
 * endpoint, the scenario, then the firmware image. Each library error is thrown again as a
 * SetupError whose message starts with the flag at fault, so a caller catches one type.
 */
#include "sim/run/setup.h"

#include <optional>
#include <string>

#include "sim/analysis/image_file.h"

namespace sim {

RunSetup prepare_run(const Options& opt) {
  std::optional<module::Profile> profile;
  try {
    // A script given with a --module other than "default" is refused; the script's own 'extends:'
    // names its bases.
    if (!opt.module_script.empty() && opt.module_profile != "default")
      throw SetupError("--module-script: give a script's base profiles with 'extends:' in the script, not with --module");
    profile = opt.module_script.empty() ? module::load_profile(opt.module_profile)
                                        : module::load_script_file(opt.module_script);
  } catch (const module::ScriptError& e) {
    throw SetupError((opt.module_script.empty() ? "--module: " : "--module-script: ") + std::string(e.what()));
  }
  std::string error;
  const auto server = module::parse_endpoint(opt.server, &error);
  // A parse failure reports the parser's error text; an address that parses but is not loopback
  // gets a fixed message.
  if (!server || !server->is_loopback())
    throw SetupError("--server: " + (server ? std::string("not a loopback address") : error));

  // Expectations: the flags are steps of their own, before the scenario file's.
  Scenario scenario{opt.checks};
  if (!opt.scenario.empty()) {
    try {
      const auto file = load_scenario(opt.scenario);
      scenario.steps.insert(scenario.steps.end(), file.steps.begin(), file.steps.end());
    } catch (const ScenarioError& e) {
      throw SetupError(std::string("--scenario: ") + e.what());
    }
  }
  // Checked after the file's steps are merged, so a scenario's wait or expect steps satisfy
  // --until expect without any flag.
  if (opt.until_expect && !scenario.has_expectations())
    throw SetupError("--until expect: nothing to wait for (no --expect-* flag, no wait or expect step)");

  std::optional<ElfImage> image;
  try {
    image.emplace(load_image(opt.firmware));
  } catch (const ElfError& e) {
    throw SetupError(e.what());
  }
  // The guard's allowed regions are the image's RAM objects: a flat image names none.
  if (opt.guard && image->format() != "ELF")
    throw SetupError("--guard: " + opt.firmware + " has no symbols (a " + image->format() +
                     " image); the guard needs the ELF file");
  // Both optionals hold values here: every failure above threw.
  return RunSetup{std::move(*profile), *server, std::move(scenario), std::move(*image)};
}

}  // namespace sim
