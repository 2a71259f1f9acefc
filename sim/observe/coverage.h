// An lcov tracefile of a run: line data (DA) from the image's line table,
// function data (FN/FNDA, inlined functions at their own lines) and branch
// data (BRDA) for every conditional branch and IT-block instruction of the
// object code, taken and not taken, at its source line. Lines without code
// are absent, as gcov leaves them.
#pragma once

#include <ostream>

#include "sim/analysis/elf_image.h"
#include "sim/core/block_accounting.h"
#include "sim/observe/source_map.h"

namespace sim {

void write_lcov(std::ostream& out, const ElfImage& image, const SourceMap& sources, const BlockAccounting& accounting);

}  // namespace sim
