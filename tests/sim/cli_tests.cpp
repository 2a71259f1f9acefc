// board-sim's command line and the pieces behind it: option parsing, text
// made safe for messages and JSON, the GBK decoder for terminals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include <string>
#include <vector>

#include "sim/cli/console_output.h"
#include "sim/cli/options.h"
#include "sim/cli/progress.h"
#include "sim/observe/text.h"

namespace {

sim::Options parse(const std::vector<std::string>& args) { return sim::parse_options(args, "default.elf"); }

TEST(Options, AcceptsEqualsFormsAndTheEndOfOptionsAndKeepsTheLastValue) {
  const auto a = parse({"--module=silent", "--until=2.5", "--console-input=\\x31\\r", "--", "-odd.elf"});
  EXPECT_EQ(a.module_profile, "silent");
  EXPECT_FALSE(a.until_idle);
  EXPECT_EQ(a.until_time, device::milliseconds(2500));
  EXPECT_EQ(a.console_input, "1\r");
  EXPECT_EQ(a.firmware, "-odd.elf");

  const auto b = parse({"--module", "late:1", "--module", "error", "--until", "3", "--until", "idle",
                        "--server=localhost:0", "--no-progress"});
  EXPECT_EQ(b.module_profile, "error");
  EXPECT_TRUE(b.until_idle);
  EXPECT_EQ(b.server, "127.0.0.1:0");
  EXPECT_TRUE(b.server_given);
  EXPECT_FALSE(b.progress);
  EXPECT_EQ(b.firmware, "default.elf");
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_TRUE(parse({"--help", "--bogus"}).help);
}

// A repeatable option takes one value per occurrence: the image stays the image wherever it stands.
TEST(Options, RepeatableOptionsTakeOneValueAndLeaveTheImage) {
  for (const char* option : {"--expect-console", "--expect-module", "--expect-server", "--fail-console"}) {
    SCOPED_TRACE(option);
    const auto a = parse({option, "OK", "/nonexistent.elf"});
    EXPECT_EQ(a.firmware, "/nonexistent.elf");
    ASSERT_EQ(a.checks.size(), 1u);
    EXPECT_EQ(a.checks[0].text, "OK");

    const auto b = parse({option, "A", "/x.elf", option, "B", "--serve"});
    EXPECT_EQ(b.firmware, "/x.elf");
    ASSERT_EQ(b.checks.size(), 2u);
    EXPECT_EQ(b.checks[0].text + b.checks[1].text, "AB");
    EXPECT_TRUE(b.serve);
  }
  // Interleaved options keep the order they were given in.
  const auto c = parse({"--expect-module", "AT", "--expect-console", "OK", "--expect-module", "ATE0", "img.elf"});
  ASSERT_EQ(c.checks.size(), 3u);
  EXPECT_EQ(c.checks[0].origin + " " + c.checks[1].origin + " " + c.checks[2].origin,
            "--expect-module --expect-console --expect-module");
  EXPECT_EQ(c.checks[2].text, "ATE0");
  EXPECT_EQ(c.firmware, "img.elf");
}

TEST(Options, RefusesBadValuesWithOneLineMessages) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--until", "0x1p3"}, "is neither idle, expect nor a number of seconds"},  // a hex float
      {{"--until", " 5"}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "5 "}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "+5"}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "inf"}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "nan"}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "1e"}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "."}, "is neither idle, expect nor a number of seconds"},
      {{"--until", ""}, "is neither idle, expect nor a number of seconds"},
      {{"--until", "1e-15"}, "of at least 1 ps"},  // rounds to 0 ps
      {{"--until", "1000001"}, "0 < s <= 1000000"},
      {{"--max-time", "0"}, "--max-time: '0'"},
      {{"--until"}, "--until"},
      {{"--bogus", "a.elf"}, "unknown option --bogus"},
      {{"--untill=idle"}, "unknown option --untill=idle (did you mean --until?)"},
      {{"--pulsview", "p"}, "(did you mean --pulseview?)"},
      {{"--expect-console-re", "x"}, "(did you mean --expect-console-regex?)"},  // cut short
      {{"a.elf", "b.elf"}, "more than one firmware image given ('b.elf')"},
      {{"--", "a.elf", "-b"}, "more than one firmware image given ('-b')"},
      {{"--console-input", "\\q"}, "unknown escape"},
      {{"--server", "10.0.0.1:1"}, "not a loopback address"},
      {{"--expect-console", "A", "a.elf", "b.elf"}, "more than one firmware image given ('b.elf')"},
      {{"--report", ""}, "--report: the file name is empty"},
      {{"--transcript", ""}, "--transcript: the file name is empty"},
      {{"--vcd", ""}, "--vcd: the file name is empty"},
      {{"--trace", ""}, "--trace: the file name is empty"},
      {{"--scenario", ""}, "--scenario: the file name is empty"},
      {{"--module-script", ""}, "--module-script: the file name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const sim::UsageError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  // The smallest accepted time is 1 ps, given any way.
  EXPECT_EQ(sim::parse_seconds("1e-12", "--until"), 1u);
  EXPECT_EQ(sim::parse_seconds("0.000000000001", "--until"), 1u);
  EXPECT_EQ(sim::parse_seconds("1E+6", "--until"), device::seconds(1000000));
}

TEST(Options, HelpShowsEveryFlagTheProfileGrammarAndTheExitStatus) {
  const std::string help = sim::usage_text();
  for (const char* text : {"--console-input", "--module", "--list-profiles", "--server", "--serve", "--until",
                           "--max-time", "--transcript", "--vcd", "--report", "--guard", "--raw-console",
                           "--no-progress", "--version", "silent-after:N", "split[:MS]",
                           "joined with '+'", "the later one wins", "\"interrupted\"", "128+N"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
  // Grouped, in this order, and every line fits an 80-column terminal.
  std::size_t previous = 0;
  for (const char* group : {"\nRunning:\n", "\nLines and peers:\n", "\nChecks:\n", "\nOutputs:\n", "\nTiming:\n",
                            "\nDebugging:\n"}) {
    const auto at = help.find(group);
    EXPECT_TRUE(at != std::string::npos && at > previous) << group;
    previous = at;
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  const std::string version = sim::version_text();
  EXPECT_EQ(version.rfind("board-sim ", 0), 0u);
  EXPECT_NE(version.find(" (commit "), std::string::npos) << version;
  EXPECT_NE(version.find("\nUnicorn engine 2."), std::string::npos) << version;
}

TEST(Text, PrintableTextEscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain/path.elf", "plain/path.elf"},
      {"f\xC3\xAFrmware \xE6\x89\xA7.elf", "f\xC3\xAFrmware \xE6\x89\xA7.elf"},  // UTF-8 kept
      {"a\x1B[31mb\r\n", "a\\x1B[31mb\\x0D\\x0A"},
      {"del\x7F", "del\\x7F"},
      {"c1\xC2\x9B", "c1\\xC2\\x9B"},              // U+009B, a C1 control
      {"gbk\xB4\xD0", "gbk\\xB4\\xD0"},            // not UTF-8
      {"cut\xE6\x89", "cut\\xE6\\x89"},            // a sequence cut short
      {"over\xC0\xAF", "over\\xC0\\xAF"},          // an overlong '/'
      {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80"},   // a surrogate
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::printable_text(c.in), c.out) << c.out;
}

TEST(CharsetDecoder, GbkSplitAcrossWritesIsDecodedWhole) {
  const std::string notice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";  // GBK
  const std::string utf8 = "\xE6\x89\xA7\xE8\xA1\x8C\xE5\x91\xBD\xE4\xBB\xA4";
  sim::CharsetDecoder byte_by_byte("GBK", "UTF-8");
  std::string out;
  for (char c : "OK\r\n" + notice + "\r\n") out += byte_by_byte.feed(std::string(1, c));
  EXPECT_EQ(out + byte_by_byte.flush(), "OK\r\n" + utf8 + "\r\n");

  // A byte that starts no sequence passes as it is; a lead byte left at the end comes out on flush.
  sim::CharsetDecoder decoder("GBK", "UTF-8");
  EXPECT_EQ(decoder.feed("a\xFF" "b\xD6"), "a\xFF" "b");
  EXPECT_EQ(decoder.flush(), "\xD6");
}

// The lines a terminal shows for `bytes`: CR to the line's start, LF to the
// next line, ESC [ K erases to the line's end, other bytes overwrite.
std::vector<std::string> screen_lines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    if (bytes.compare(i, 3, "\x1B[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size()) line[column] = bytes[i];
      else line.push_back(bytes[i]);
      ++column;
    }
  }
  return lines;
}

// Console bytes and the progress line on one screen: every console line stays
// whole, and the progress line shows on a line of its own whenever the
// console's cursor is at a line's start, also after the firmware has gone quiet.
TEST(ProgressLine, NeverHidesSplitsOrAltersTheConsolesLines) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    sim::ProgressLine progress(ends[1], true);
    sim::ConsoleOutput console(ends[1], false);
    console.share_screen(&progress);
    const auto type = [&console](const std::string& text) {
      for (const char c : text) console.put(static_cast<std::uint8_t>(c));
    };
    const device::Picoseconds second = device::seconds(1);
    type("AT\r\nOK\r\n");
    progress.show(1 * second, "idle");
    type("\r\nQuil");  // the line is unfinished: the progress line waits
    progress.show(2 * second, "replying to AT+CGMI");
    type("lmoor Radio\r\n");
    progress.show(3 * second, "idle");
    type("AT");
    progress.show(4 * second, "idle");
    type("E0\r\n");
    progress.show(5 * second, "idle");  // the firmware idles: the line is shown again
    progress.show(6 * second, "idle");
  }
  close(ends[1]);
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  close(ends[0]);
  EXPECT_EQ(screen_lines(bytes), (std::vector<std::string>{"AT", "OK", "", "Quillmoor Radio", "ATE0",
                                                           "[board-sim] virtual time 6.000 s, module: idle"}))
      << sim::printable_text(bytes);
  EXPECT_NE(bytes.find("[board-sim] virtual time 1.000 s"), std::string::npos);
  EXPECT_NE(bytes.find("[board-sim] virtual time 3.000 s"), std::string::npos);
  EXPECT_EQ(bytes.find("[board-sim] virtual time 2.000 s"), std::string::npos);  // mid-line: not drawn
}

}  // namespace
