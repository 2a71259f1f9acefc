// Files board-sim writes (transcript, VCD, trace, report): opened and checked
// before the run, every write checked, closed with a check at the end.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/observe/report.h"
#include "sim/run/run_options.h"
#include "sim/run/run_outputs.h"

namespace sim {

// An output that cannot be opened; the message is one line naming the option and path.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Creates or truncates `path` for writing (a directory, a missing folder or
  // a path without write permission fails here); throws OutputError.
  // `option` names the file in messages ("--vcd").
  OutputFile(std::string option, const std::string& path);
  ~OutputFile();  // closes without reporting; call close() to know
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes go through a buffer; the first failing write is remembered and
  // later ones are dropped.
  std::ostream& stream();
  // Flushes and closes. False if a write, the flush or the close failed;
  // error() then says why, in one line.
  bool close();
  const std::string& error() const { return error_; }

 private:
  class Buffer;
  std::string option_, path_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::string error_;
  bool closed_ = false;
};

// The files of the outputs the options ask for (see output_kinds()), opened
// before the run so that a bad path stops it at once.
class OutputFiles {
 public:
  explicit OutputFiles(const Options& options);  // throws OutputError
  // The run's outputs, written to these files.
  std::vector<std::unique_ptr<RunOutput>> make_outputs();
  // Finishes each output with `summary` and closes its file, in order; a
  // file that lost anything is one line on stderr and makes the exit status
  // 2, which the outputs after it (the report) are given.
  void finish(std::vector<std::unique_ptr<RunOutput>>& outputs, RunSummary& summary);

 private:
  struct Entry {
    const OutputKind* kind;
    std::unique_ptr<OutputFile> file;  // null: not asked for
  };
  std::vector<Entry> entries_;
  const Options* options_;
};

}  // namespace sim
