/*
 * Opens each requested output file before the run and wraps its descriptor in a buffered stream
 * that records the first write error instead of throwing. OutputFiles builds one entry per kind in
 * output_kinds() order and opens a file only where that kind's path option is set. make_outputs()
 * returns a vector that lines up index for index with those entries, holding null where no file
 * was asked for. finish() walks both vectors together, finishing each output before closing its
 * file, so a close failure can still change the exit status that later outputs see.
 */
#include "sim/cli/outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <vector>

#include "sim/cli/messages.h"
#include "sim/observe/text.h"

namespace sim {

// A stream buffer on a file descriptor that keeps the errno of the first failure.
class OutputFile::Buffer final : public std::streambuf {
 public:
  // The 64 KiB vector is the whole put area; overflow() and sync() empty it with write(2) and then
  // hand the full vector back.
  explicit Buffer(int fd) : fd_(fd), data_(64 * 1024) { setp(data_.data(), data_.data() + data_.size()); }
  ~Buffer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  int error() const { return errno_; }

  // Writes what is buffered and closes the descriptor; false on any failure so far.
  bool finish() {
    drain();
    // A close error is kept only if no write failed earlier, so error() always names the first
    // failure.
    if (fd_ >= 0 && ::close(fd_) != 0 && errno_ == 0) errno_ = errno;
    fd_ = -1;
    return errno_ == 0;
  }

 protected:
  int_type overflow(int_type ch) override {
    // The full buffer goes out first, then the pending character becomes the first byte of the
    // emptied area; returning eof makes the ostream set badbit.
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* at = pbase();
    // Repeats short writes until all is out; a write returning 0 would never progress, so it
    // becomes EIO and ends the loop.
    while (errno_ == 0 && at < pptr()) {
      const ssize_t n = ::write(fd_, at, static_cast<std::size_t>(pptr() - at));
      if (n > 0) at += n;
      else if (n < 0 && errno == EINTR) continue;
      else errno_ = n < 0 ? errno : EIO;
    }
    setp(data_.data(), data_.data() + data_.size());  // after a failure, later bytes are dropped
    return errno_ == 0;
  }

  int fd_;
  std::vector<char> data_;
  int errno_ = 0;
};

OutputFile::OutputFile(std::string option, const std::string& path) : option_(std::move(option)), path_(path) {
  // Non-blocking only while opening: a FIFO without a reader fails at once instead of hanging.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  // Clearing O_NONBLOCK after a successful open makes later writes block, so drain() does not get
  // EAGAIN from a slow FIFO reader.
  if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int why = errno;
    if (fd >= 0) ::close(fd);
    throw OutputError(option_ + " " + printable_text(path) + ": cannot write: " +
                      (why == ENXIO ? "a FIFO with no reader" : std::strerror(why)));
  }
  buffer_ = std::make_unique<Buffer>(fd);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
}

OutputFile::~OutputFile() = default;

std::ostream& OutputFile::stream() { return *stream_; }

bool OutputFile::close() {
  if (!closed_) {
    closed_ = true;
    stream_->flush();
    if (!buffer_->finish())
      error_ = option_ + " " + printable_text(path_) + ": cannot write: " + std::strerror(buffer_->error());
  }
  return error_.empty();
}

OutputFiles::OutputFiles(const Options& options) : options_(&options) {
  for (const OutputKind& kind : output_kinds()) {
    Entry& entry = entries_.emplace_back(Entry{&kind, nullptr});
    if (const std::string& path = options.*kind.path; !path.empty())
      entry.file = std::make_unique<OutputFile>(kind.option, path);
  }
}

std::vector<std::unique_ptr<RunOutput>> OutputFiles::make_outputs() {
  std::vector<std::unique_ptr<RunOutput>> outputs;
  for (Entry& entry : entries_) outputs.push_back(entry.file ? entry.kind->make(entry.file->stream(), *options_) : nullptr);
  return outputs;
}

void OutputFiles::finish(std::vector<std::unique_ptr<RunOutput>>& outputs, RunSummary& summary) {
  for (std::size_t i = 0; i < entries_.size() && i < outputs.size(); ++i) {
    if (!outputs[i]) continue;
    outputs[i]->finish(summary);
    // Each file is closed right after its own output finishes, so kExitUsage is already in summary
    // when the next output's finish() runs.
    if (!entries_[i].file->close()) {
      error_line(entries_[i].file->error());
      summary.exit_status = kExitUsage;
    }
  }
}

}  // namespace sim
