// A cycle profile of a run: a callgrind-format file (events Ir and Cycles per
// source line and function, calls with inclusive costs; exception entries
// as calls from the interrupted function to the handler; the exception-entry
// and idle cycles as functions of their own, "[exception entry]" and
// "[idle]"), read by callgrind_annotate and KCachegrind; and folded stacks
// ("main;em310_init;wait_usart2 N", N in cycles) for flame-graph tools.
#pragma once

#include <ostream>
#include <string>

#include "sim/analysis/elf_image.h"
#include "sim/core/block_accounting.h"
#include "sim/observe/source_map.h"

namespace sim {

void write_callgrind(std::ostream& out, const ElfImage& image, const SourceMap& sources,
                     const BlockAccounting& accounting);
void write_folded(std::ostream& out, const SourceMap& sources, const BlockAccounting& accounting);

// A function's name without its parameter list, for stack frames: "em310_init".
std::string short_function_name(const std::string& demangled);

}  // namespace sim
