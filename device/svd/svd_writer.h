// The CMSIS-SVD description of the modelled device, written from the register
// map, for IDEs and debugger plug-ins that show peripheral registers.
#pragma once

#include <ostream>

namespace device::svd {

void write(std::ostream& out);

}  // namespace device::svd
