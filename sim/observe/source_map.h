// The image's source view for coverage and profiles, read from its DWARF
// debug information with elfutils' libdw: the line of every code address
// (inlined code at its own source lines), and the functions with their
// declaration lines, entry points and address ranges, inlined instances too.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class ElfImage;

struct SourceLine {
  std::uint32_t file = 0;  // index into SourceMap::files()
  unsigned line = 0;
};

struct SourceFunction {
  std::string name;  // demangled
  std::uint32_t file = 0;
  unsigned line = 0;  // the declaration's line
  std::uint32_t entry = 0;
  bool inlined = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [start, end)
};

class SourceMap {
 public:
  // Reads the debug information of `image`'s file; an image without any
  // leaves the map empty (no lines, no functions). Throws std::runtime_error
  // when the file cannot be read.
  // `read_lines`: false for names from the symbols only (no debug information read).
  explicit SourceMap(const ElfImage& image, bool read_lines = true);

  const std::vector<std::string>& files() const { return files_; }
  // The line of the code at `address`; null when the line table has none (or line 0).
  const SourceLine* line_at(std::uint32_t address) const;
  const std::vector<SourceFunction>& functions() const { return functions_; }
  bool empty() const { return rows_.empty(); }
  // The demangled name of the (outermost) function at `address`, from the
  // symbols; "0x08000123" when none holds it.
  std::string function_name(std::uint32_t address) const;
  // The file that defines the function whose first instruction is at
  // `entry` (its declaration's file), else the file of the line at `entry`; null if neither is known.
  const std::string* function_file(std::uint32_t entry) const;
  // The first instruction of that function, or `address` itself.
  std::uint32_t function_start(std::uint32_t address) const;

 private:
  struct Row {
    std::uint32_t start = 0, end = 0;
    SourceLine where;
  };
  std::uint32_t file_index(const std::string& path);
  // `file` from the debug information, relative to `directory` if it is relative: its index.
  std::uint32_t resolve(const char* file, const std::string& directory);

  const ElfImage& image_;
  std::vector<std::string> files_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> resolved_;
  std::vector<Row> rows_;  // sorted by start, not overlapping
  std::vector<SourceFunction> functions_;
};

// A demangled C++ name, or the name itself.
std::string demangle(const std::string& name);

}  // namespace sim
