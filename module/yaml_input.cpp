#include "module/yaml_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "module/printable.h"

namespace module {
namespace {

[[noreturn]] void fail_at(const std::string& source, const YAML::Mark& mark, const std::string& why) {
  if (mark.is_null()) throw YamlInputError(source + ": " + why);
  throw YamlInputError(source + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": " +
                       why);
}

// YAML reads a plain text that starts with '%' as a directive and one that
// holds ": " as a key and a value: say how to write either when the failing
// line looks like that.
std::string quoting_hint(std::string_view text, const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  std::string_view line = text;
  for (int n = 0; n < mark.line && line.find('\n') != std::string_view::npos; ++n) line.remove_prefix(line.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  const auto first_colon = line.find(": ");
  if (line.find('%') != std::string_view::npos ||
      (first_colon != std::string_view::npos && line.find(": ", first_colon + 2) != std::string_view::npos))
    return " (quote a text that starts with '%' or holds ': ', e.g. reply: '%IPOPEN: 1')";
  return {};
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

const char* file_kind(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISSOCK(mode) ? "a socket"
                          : "not a file";
}

// Closed however reading ends.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True if a double-quoted scalar starts at `pos` (after the node's anchor or
// tag, if any) and the text ends before its closing quote. yaml-cpp takes
// such a scalar to the end of the file without a word.
bool unclosed_double_quote(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == '&' || text[pos] == '!')) {
    while (pos < text.size() && !is_blank(text[pos])) ++pos;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  }
  if (pos >= text.size() || text[pos] != '"') return false;
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') ++pos;  // an escape: the next character is not the closing quote
    else if (text[pos] == '"') return false;
  }
  return true;
}

// Visits `root` as a reader would, every alias expanded, and stops at the
// first node past the limits: the cost is bounded by the limits, whatever the
// aliases multiply (or however they loop back on themselves).
void check_document(const YAML::Node& root, std::string_view text, const std::string& source,
                    const YamlLimits& limits) {
  std::vector<YAML::Node> pending{root};
  std::unordered_set<std::size_t> quotes_checked;  // scalar positions: each scanned once
  std::size_t nodes = 0, text_bytes = 0;
  while (!pending.empty()) {
    const YAML::Node node = std::move(pending.back());
    pending.pop_back();
    if (++nodes > limits.nodes)
      fail_at(source, node.Mark(),
              "the document is too large with its aliases expanded (more than " + std::to_string(limits.nodes) +
                  " nodes)");
    if (node.IsScalar()) {
      text_bytes += node.Scalar().size();
      if (text_bytes > limits.text_bytes)
        fail_at(source, node.Mark(),
                "the document is too large with its aliases expanded (more than " + size_text(limits.text_bytes) +
                    " of text)");
      const YAML::Mark mark = node.Mark();
      if (!mark.is_null() && mark.pos >= 0 && quotes_checked.insert(static_cast<std::size_t>(mark.pos)).second &&
          unclosed_double_quote(text, static_cast<std::size_t>(mark.pos)))
        fail_at(source, mark, "a double-quoted text is not closed (no '\"' before the end of the file)");
    } else if (node.IsMap()) {
      for (const auto& entry : node) {
        pending.push_back(entry.first);
        pending.push_back(entry.second);
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) pending.push_back(item);
    }
  }
}

// yaml-cpp 0.7 reads a ',' outside any flow collection as an empty document
// and then stays where it is, so YAML::LoadAll collects empty documents until
// memory runs out. This pass walks the parser's events before anything is
// built: it stops at a document that starts where the one before it started,
// and at a document with more nodes than the limit (aliases unexpanded here;
// check_document bounds their expansion).
class EventBound final : public YAML::EventHandler {
 public:
  EventBound(std::string_view text, const std::string& source, const YamlLimits& limits)
      : text_(text), source_(source), limits_(limits) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (previous_start_ && *previous_start_ == mark.pos) {
      const char at = mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < text_.size() ? text_[mark.pos] : '?';
      fail_at(source_, mark, "unexpected '" + printable(std::string(1, at)) + "' (the parser cannot read past it)");
    }
    previous_start_ = mark.pos;
    nodes_ = 0;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { count(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { count(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    count(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    count(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(mark);
  }
  void OnMapEnd() override {}

 private:
  void count(const YAML::Mark& mark) {
    if (++nodes_ > limits_.nodes)
      fail_at(source_, mark, "the document is too large (more than " + std::to_string(limits_.nodes) + " nodes)");
  }

  std::string_view text_;
  const std::string& source_;
  const YamlLimits& limits_;
  std::optional<int> previous_start_;
  std::size_t nodes_ = 0;
};

}  // namespace

std::string read_yaml_file(const std::string& path, const YamlLimits& limits) {
  auto fail = [&path](const std::string& why) -> void { throw YamlInputError(path + ": " + why); };
  // Checked before opening (opening a FIFO without a writer blocks, a device
  // may act on open) and again on the descriptor, in case the path changed.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(std::string("cannot open the file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(std::string("not a regular file (") + file_kind(st.st_mode) + ")");
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) fail(std::string("cannot open the file: ") + std::strerror(errno));
  if (::fstat(file.fd, &st) != 0) fail(std::string("cannot read the file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(std::string("not a regular file (") + file_kind(st.st_mode) + ")");
  const std::string too_large = "larger than " + size_text(limits.file_bytes);
  if (static_cast<std::uint64_t>(st.st_size) > limits.file_bytes) fail(too_large);

  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("cannot read the file: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limits.file_bytes) fail(too_large);  // it grew while being read
  }
  return text;
}

std::vector<YAML::Node> load_yaml_documents(std::string_view text, const std::string& source,
                                            const YamlLimits& limits) {
  if (text.size() > limits.file_bytes) fail_at(source, YAML::Mark::null_mark(), "larger than " + size_text(limits.file_bytes));
  std::vector<YAML::Node> documents;
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    EventBound bound(text, source, limits);
    while (parser.HandleNextDocument(bound)) {
    }
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    fail_at(source, e.mark, printable(e.msg) + quoting_hint(text, e.mark));  // the parser may quote raw input bytes
  }
  for (const YAML::Node& document : documents) check_document(document, text, source, limits);
  return documents;
}

}  // namespace module
