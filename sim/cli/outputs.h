// Files board-sim writes (transcript, VCD, report): opened and checked before
// the run, every write checked, closed with a check at the end.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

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

}  // namespace sim
