// YAML that a user hands over (module scripts, scenarios), read with bounds:
// the file only if it is a regular file of limited size (a FIFO, a device or a
// directory is refused before it is opened for reading), and the document only
// if it stays small once its aliases are expanded ("billion laughs") and every
// double-quoted text is closed (the parser would take the rest of the file).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace module {

// What cannot be read; what() is one line, "SOURCE: why" or "SOURCE:LINE:COLUMN: why".
class YamlInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct YamlLimits {
  std::size_t file_bytes = 1 << 20;     // the text as stored
  std::size_t nodes = 100'000;          // nodes visited with every alias expanded
  std::size_t text_bytes = 4 << 20;     // scalar bytes, likewise
};

// The whole file at `path`; throws YamlInputError ("PATH: not a regular file (a FIFO)",
// "PATH: larger than 1 MiB", ...).
std::string read_yaml_file(const std::string& path, const YamlLimits& limits = {});

// Parses every document of `text` and checks it against `limits`; `source`
// names it in messages. Throws YamlInputError; a parser's message has its
// control and non-ASCII bytes escaped.
std::vector<YAML::Node> load_yaml_documents(std::string_view text, const std::string& source,
                                            const YamlLimits& limits = {});

}  // namespace module
