// The tiny Thumb images assembled for the simulator's tests (CMakeLists.txt).
#pragma once

#include <string>

namespace sim_test {

inline std::string image(const std::string& name) { return std::string(SIM_IMAGE_DIR) + "/" + name + ".elf"; }

}  // namespace sim_test
