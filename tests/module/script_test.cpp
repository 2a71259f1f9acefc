// Module scripts: how rules, replies, pacing, unsolicited lines and actions
// behave on the module's line, and the message a malformed script gives.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/tcp_sink.h"
#include "module_bench.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace module_test {
namespace {

using device::milliseconds;
using module::kFrameTime;
using namespace std::chrono_literals;

// Frames each line as the module does, CR LF before and after it: {"OK"} gives "\r\nOK\r\n", and
// {"A", "B"} gives "\r\nA\r\n\r\nB\r\n".
std::string framed(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += "\r\n" + l + "\r\n";
  return out;
}

// Rules are tried in order and the first that takes a command answers it; 'default' answers when
// none does. In replies, $1 is a capture (for a prefix rule, the text after the prefix: AT+XYZ
// gives "YZ"), $$ is a literal '$', 'set' raises a flag that 'when' requires, and 'times' retires
// a rule after that many uses.
TEST(ModuleScript, TheFirstRuleThatTakesACommandAnswersIt) {
  ModuleBench bench(with_script(R"yaml(
echo: false
default: ['+CME ERROR: 4']
commands:
  - match: AT+CGDCONT=1,"IP","CMNET"
    reply: ['+CME ERROR: 10']
  - regex: 'AT\+CPIN=(\d{4})'
    ignore_case: true
    set: pin
    reply: ['+CPIN: code $1 taken, $$0', OK]
  - match: AT+CPIN?
    when: pin
    reply: ['+CPIN: READY', OK]
  - match: AT+CPIN?
    reply: ['+CPIN: SIM PIN', OK]
  - match: AT
    times: 2
    reply: [OK]
  - prefix: AT+X
    reply: ['$1?', ERROR]
  - match: AT+QUIET
    reply: []
)yaml"));
  const struct {
    std::string command, reply;
  } dialogue[] = {
      {"AT+CGDCONT=1,\"IP\",\"CMNET\"\r\n", framed({"+CME ERROR: 10"})},
      {"AT+CPIN?\r\n", framed({"+CPIN: SIM PIN", "OK"})},  // the flag is not set yet
      {"at+cpin=1234\r\n", framed({"+CPIN: code 1234 taken, $0", "OK"})},
      {"AT+CPIN?\r\n", framed({"+CPIN: READY", "OK"})},
      {"AT\r\n", framed({"OK"})},
      {"AT\r\n", framed({"OK"})},
      {"AT\r\n", framed({"+CME ERROR: 4"})},  // `times` used up: no other rule takes it
      {"AT+XYZ\r\n", framed({"YZ?", "ERROR"})},
      {"at+cgdcont=1,\"IP\",\"CMNET\"\r\n", framed({"+CME ERROR: 4"})},  // `match` is exact
      {"AT+QUIET\r\n", ""},
  };
  // With echo off, exchange gives only the reply bytes the module writes back for the command.
  for (const auto& step : dialogue) EXPECT_EQ(bench.exchange(step.command), step.reply) << step.command;
}

TEST(ModuleScript, UnsolicitedLinesComeAtTheirTimeOrAfterTheirCommand) {
  ModuleBench bench(with_script(R"yaml(
echo: false
banner: {at_ms: 10, lines: [READY]}
unsolicited:
  - at_ms: 100
    lines: ['+CREG: 0,2']
  - after_commands: 2
    lines: ['+CREG: 1,"00C3","0011"']
commands:
  - {match: AT, reply: [OK]}
)yaml"));
  // No command is sent: the banner at 10 ms and the timed line at 100 ms come on their own.
  bench.scheduler.advance_to(milliseconds(300));
  EXPECT_EQ(bench.line.text(), framed({"READY", "+CREG: 0,2"}));
  EXPECT_EQ(bench.line.frames.front().start, milliseconds(10));
  // Frames are single bytes, so index 9 is the first byte after "\r\nREADY\r\n" (2 + 5 + 2 bytes),
  // the start of the 100 ms line.
  EXPECT_EQ(bench.line.frames[9].start, milliseconds(100));
  EXPECT_EQ(bench.exchange("AT\r\n"), framed({"OK"}));
  // After the second command, right behind its reply.
  EXPECT_EQ(bench.exchange("AT\r\n"), framed({"OK", "+CREG: 1,\"00C3\",\"0011\""}));
  EXPECT_EQ(bench.exchange("AT\r\n"), framed({"OK"}));
}

TEST(ModuleScript, RepliesArePacedAsTheRuleSays) {
  ModuleBench bench(with_script(R"yaml(
echo: false
replies: {delay_ms: 5}
commands:
  - {match: AT+A, reply: [OK], pause_after_bytes: 3, pause_ms: 100}
  - {match: AT+B, reply: [OK], bytes_per_second: 100, delay_ms: 30}
)yaml"));
  // send returns the time at which the command's CR was on the line; every timing below is
  // measured from it.
  Picoseconds cr = bench.send("AT+A\r");
  bench.scheduler.advance_to(cr + milliseconds(500));
  const auto& f = bench.line.frames;
  ASSERT_EQ(bench.line.text(), framed({"OK"}));
  EXPECT_EQ(f[0].start, cr + milliseconds(5));  // the script's delay
  // Bytes follow each other with no gap, one kFrameTime apart.
  EXPECT_EQ(f[2].start, f[0].start + 2 * kFrameTime);
  // "\r\nOK\r\n" is six bytes; after the third (f[2]) the fourth waits an extra 100 ms, and the
  // rest go on back to back.
  EXPECT_EQ(f[3].start, f[2].start + kFrameTime + milliseconds(100));  // paused after 3 bytes
  EXPECT_EQ(f[5].start, f[3].start + 2 * kFrameTime);

  const std::size_t mark = f.size();
  cr = bench.send("AT+B\r");
  bench.scheduler.advance_to(cr + milliseconds(500));
  ASSERT_EQ(bench.line.text(mark), framed({"OK"}));
  // The rule's delay_ms replaces the script's 5 ms for this rule.
  EXPECT_EQ(f[mark].start, cr + milliseconds(30));  // the rule's delay wins
  // 100 bytes per second gives 10 ms from the start of one byte to the next.
  for (std::size_t i = mark + 1; i < f.size(); ++i) EXPECT_EQ(f[i].start - f[i - 1].start, milliseconds(10));
}

TEST(ModuleScript, SilenceEndsEverythingAfterItsReply) {
  ModuleBench bench(with_script(R"yaml(
commands:
  - {match: AT+BYE, reply: [OK], action: silence}
  - {match: AT, reply: [OK]}
unsolicited:
  - {at_ms: 1000, lines: [LATE]}
)yaml"));
  // The script sets no echo, so the module echoes the command before its OK; the silence starts
  // only after that reply.
  EXPECT_EQ(bench.exchange("AT+BYE\r\n"), "AT+BYE\r" + framed({"OK"}));
  // Even two seconds later nothing comes, neither a reply to AT nor the unsolicited line due at
  // 1000 ms.
  EXPECT_EQ(bench.exchange("AT\r\n", milliseconds(2000)), "");
  EXPECT_EQ(bench.model.state(), "silent");
  // Commands sent after the silence are still counted, though never answered.
  EXPECT_EQ(bench.model.command_count(), 2u);
}

TEST(ModuleScript, TcpCloseAfterIpOpenEndsTheConnection) {
  module::TcpSink sink;
  module::Em310Options options;
  options.server = sink.endpoint();
  options.redirect_loopback = true;
  ModuleBench bench(with_script(R"yaml(
echo: false
commands:
  - regex: 'AT%IPOPEN="TCP","([^"]*)",(\d+)'
    action: tcp-open
    address: $1
    port: $2
    reply: [CONNECT]
  - prefix: AT%IPSEND=
    times: 1
    action: tcp-close
    reply: [NO CARRIER]
  - regex: 'AT%IPSEND="(.*)"'
    action: tcp-send
    payload: $1
    reply: ['%IPSEND: ${sent}', OK]
  - match: AT%IPCLOSE
    action: tcp-close
    reply: [OK]
    failure_reply: ['+CME ERROR: 3']
)yaml", std::move(options)));
  EXPECT_EQ(bench.exchange("AT%IPOPEN=\"TCP\",\"192.0.2.1\",52130\r\n"), framed({"CONNECT"}));
  EXPECT_TRUE(bench.model.connected());
  // The once-only tcp-close rule stands before the tcp-send rule, so the first IPSEND closes the
  // connection and later ones fall through to tcp-send.
  EXPECT_EQ(bench.exchange("AT%IPSEND=\"313233\"\r\n"), framed({"NO CARRIER"}));
  EXPECT_FALSE(bench.model.connected());
  // tcp-send fails with nothing open, and the reply is ERROR instead of the rule's '%IPSEND'
  // lines.
  EXPECT_EQ(bench.exchange("AT%IPSEND=\"3132\"\r\n"), framed({"ERROR"}));  // tcp-send: nothing is open
  // With no connection to close, tcp-close gives its failure_reply in place of its OK.
  EXPECT_EQ(bench.exchange("AT%IPCLOSE\r\n"), framed({"+CME ERROR: 3"}));   // tcp-close: nothing is open
  // Polls for up to two seconds (200 times 10 ms) until the sink has accepted the connection.
  for (int i = 0; i < 200 && sink.connections_accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink.connections_accepted(), 1u);
  // A short wait so that a payload in flight would have arrived; none does.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.received_text(), "");
}

// A pattern that backtracks exponentially in a backtracking engine, on the
// firmware's own command lines: matched in time linear in the line. Run in a
// child so that a hang fails the test at its deadline.
TEST(ModuleScript, RegexesMatchInLinearTimeWhateverThePattern) {
  // Overlapping alternatives under a star, then X at the end: a backtracking engine tries very
  // many splits of a line before failing, and the 257-byte line of A's is the longest.
  const module::Script script = module::parse_script(
      "commands:\n  - regex: '(A|T|AT|\\+|C|[A-Z0-9%+=\",.]|.)*X$'\n    reply: [OK]\n", "test.yaml");
  const module::Rule& rule = script.commands.at(0);
  // Runs in a forked child whose return value is its exit status: 0 only when none of the long
  // lines matches and "AT+X" does.
  auto child = test_support::Process::fork_call([&rule] {
    const std::string lines[] = {"AT%IPOPEN=\"TCP\",\"127.0.0.1\",52130", "AT+CGDCONT=1,\"IP\",\"CMNET\"",
                                 std::string(256, 'A') + "T"};
    for (const std::string& line : lines)
      if (module::match_rule(rule, line)) return 1;
    return module::match_rule(rule, "AT+X") ? 0 : 1;
  });
  // Waits at most 20 s; a child still running then is reported as hung.
  const auto exit = child.wait(test_support::Seconds(20));
  EXPECT_FALSE(exit.hung);
  EXPECT_EQ(exit.status(), 0) << exit;
}

// `invert` takes what the pattern does not: the error profile's "everything
// but identification", without look-ahead.
TEST(ModuleScript, AnInvertedRuleTakesWhatItsPatternDoesNot) {
  // The profile text joins built-ins as parse_profile does: no echo, and the error profile's
  // inverted rule.
  ModuleBench bench("no-echo+error");
  const struct {
    std::string command, reply;
  } dialogue[] = {
      {"AT\r\n", framed({"OK"})},
      {"ate0\r\n", framed({"OK"})},
      {"AT+CGMI\r\n", framed({"Quillmoor Radio", "OK"})},
      {"AT+CGMIX\r\n", framed({"ERROR"})},
      {"ATE2\r\n", framed({"ERROR"})},
      {"AT%IOMODE=1,1,1\r\n", framed({"ERROR"})},
  };
  // Identification commands, including lower-case ate0, get their usual replies; near misses such
  // as AT+CGMIX and ATE2 get ERROR, so the inverted pattern must take the whole line.
  for (const auto& d : dialogue) EXPECT_EQ(bench.exchange(d.command), d.reply) << d.command;
}

// Each malformed script must throw a ScriptError whose message holds the expected part, mostly
// file, line and column first, and spans a single line.
TEST(ModuleScript, MalformedScriptsSayWhatAndWhere) {
  const struct {
    std::string script, message;
  } cases[] = {
      {"", "test.yaml: the script is empty"},
      {"# only a comment\n", "test.yaml: the script is empty"},
      {"commands: [\n", "test.yaml:2:1: "},
      // The parser reads a stray ',' as an empty document, over and over, without moving on.
      {",\n", "test.yaml:1:1: unexpected ',' (the parser cannot read past it)"},
      {"echo: true\n---\n, x: 1}\n", "test.yaml:3:1: unexpected ','"},
      {"- a\n- b\n", "test.yaml:1:1: the script must be a mapping of keys to values"},
      {"replys: []\n", "test.yaml:1:1: unknown key 'replys' in the script (known: description, extends"},
      {"echo: maybe\n", "test.yaml:1:7: 'echo' is true or false, not 'maybe'"},
      {"echo: true\necho: false\n", "test.yaml:2:1: 'echo' is given twice"},
      {"silence_after: -1\n", "test.yaml:1:16: 'silence_after': '-1' is not a count (0 to 4294967295)"},
      {"commands: {match: AT}\n", "test.yaml:1:11: 'commands' is a list of rules"},
      {"commands:\n  - reply: [OK]\n", "test.yaml:2:5: a rule has exactly one of 'match', 'prefix' and 'regex'"},
      {"commands:\n  - {match: AT, regex: AT, reply: [OK]}\n", "test.yaml:2:5: a rule has exactly one of"},
      {"commands:\n  - match: AT\n", "test.yaml:2:5: a rule needs 'reply' (a list of lines; [] for no reply)"},
      {"commands:\n  - match: AT\n    reply: [+CME ERROR: 10]\n",
       "test.yaml:3:13: a line of 'reply' reads as a key and a value: quote a line that contains ': '"},
      {"commands:\n  - match: AT\n    reply: %IPOPEN: 1\n",
       "test.yaml:3:12: unknown token (quote a text that starts with '%' or holds ': ', e.g. reply: '%IPOPEN: 1')"},
      {"commands:\n  - match: AT\n    reply: a: b: c\n", "(quote a text that starts with '%' or holds ': '"},
      {"commands:\n  - match: AT\n    reply: [\"A\\r\\nB\"]\n", "test.yaml:3:13: a line of 'reply' may not contain CR or LF"},
      {"commands:\n  - regex: 'AT(+'\n    reply: [OK]\n", "test.yaml:2:12: 'regex': 'AT(+' is not a regular expression"},
      {"commands:\n  - regex: 'A{1001}'\n    reply: [OK]\n",
       "test.yaml:2:12: 'regex': 'A{1001}' is not a regular expression (invalid repetition size: {1001})"},
      // Look-around and back-references cannot be matched in linear time.
      {"commands:\n  - regex: '(?!AT).*'\n    reply: [OK]\n", "test.yaml:2:12: 'regex': '(?!AT).*' is not a regular"},
      {"commands:\n  - regex: '(A)\\1'\n    reply: [OK]\n", "test.yaml:2:12: 'regex': '(A)\\x5C1' is not a regular"},
      {"commands:\n  - {regex: 'AT(.*)', invert: true, reply: ['$1']}\n",
       "test.yaml:2:45: '$1' names a capture this rule does not have (it has $0)"},
      {"commands:\n  - regex: 'AT(.*)'\n    reply: ['$2']\n",
       "test.yaml:3:13: '$2' names a capture this rule does not have (it has $0 to $1)"},
      {"commands:\n  - {match: AT, reply: ['5$']}\n", "test.yaml:2:25: '$' is followed by a digit"},
      {"commands:\n  - {match: AT, reply: ['${sent}']}\n", "${sent} is the byte count of a tcp-send"},
      {"commands:\n  - {match: AT, reply: [OK], times: 0}\n", "'times': '0' is not a count (1 to 4294967295)"},
      {"commands:\n  - {match: AT, reply: [OK], delay_ms: 1.5}\n", "'delay_ms': '1.5' is not a number of milliseconds"},
      {"commands:\n  - {match: AT, reply: [OK], pause_after_bytes: 3}\n", "'pause_after_bytes' needs 'pause_ms' beside it"},
      {"commands:\n  - {match: AT, reply: [OK], action: explode}\n",
       "test.yaml:2:38: unknown action 'explode' (known: tcp-open, tcp-send, tcp-close, silence)"},
      {"commands:\n  - {prefix: AT, reply: [OK], action: tcp-open, address: $1}\n", "action tcp-open needs 'port'"},
      {"commands:\n  - {match: AT, reply: [OK], payload: '00'}\n", "'payload' belongs to action tcp-send"},
      {"commands:\n  - {match: AT, reply: [OK], failure_reply: [X]}\n", "'failure_reply' belongs to a rule whose action"},
      {"commands:\n  - {match: AT, reply: [OK], when: 'a b'}\n", "'when': a flag name is letters, digits"},
      {"unsolicited:\n  - lines: [X]\n", "test.yaml:2:5: an unsolicited entry has exactly one of 'at_ms' and 'after_commands'"},
      {"unsolicited:\n  - {at_ms: 5, action: tcp-open}\n", "action 'tcp-open' is not possible here"},
      {"unsolicited:\n  - {at_ms: 5}\n", "an unsolicited entry needs 'lines' or an 'action'"},
      {"banner: {at_ms: 5}\n", "test.yaml:1:9: 'banner' needs 'lines'"},
      {"parameter: {name: MS, kind: hours, sets: replies.delay_ms}\n", "test.yaml:1:29: 'kind' is milliseconds or count"},
      {"parameter: {name: MS, kind: count, sets: commands}\n", "a parameter sets one of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    try {
      module::parse_script(c.script, "test.yaml");
      ADD_FAILURE() << "no error";
    } catch (const module::ScriptError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // A message with no newline stays one line wherever it is printed.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// load_script_file reads a file whose 'extends' names a profile text; errors name the file, and
// errors in 'extends' point at its value (column 10).
TEST(ModuleScript, FilesExtendProfilesAndNameThemselvesInErrors) {
  const test_support::ScratchDir scratch;
  const auto& dir = scratch.path();
  const auto write = [&](const char* name, const char* text) {
    std::ofstream((dir / name).string()) << text;
    return (dir / name).string();
  };
  const auto good = write("good.yaml", "extends: no-echo+late:20\ncommands:\n  - {match: AT+CGMI, reply: [Acme, OK]}\n");
  // The script takes echo and delay from the profile it extends.
  const module::Profile p = module::load_script_file(good);
  EXPECT_EQ(p.echo, false);
  EXPECT_EQ(p.replies.delay, milliseconds(20));
  // The script's own rule is first, ahead of the rules it inherits.
  EXPECT_EQ(p.commands.front().reply, (module::Lines{"Acme", "OK"}));
  // Exactly one rule more than the default, so the profiles named in 'extends' add no rules of
  // their own.
  EXPECT_EQ(p.commands.size(), module::default_profile().commands.size() + 1);

  const struct {
    std::string file, message;
  } bad[] = {
      {write("bad.yaml", "echo: true\ncommands:\n  - {match: AT, reply: [OK], times: x}\n"), "bad.yaml:3:37: 'times'"},
      {write("base.yaml", "extends: late\n"), "base.yaml:1:10: 'extends': profile 'late' needs an argument: 'late:MS'"},
      {write("bogus.yaml", "extends: bogus\n"), "bogus.yaml:1:10: 'extends': unknown profile 'bogus'"},
      {(dir / "missing.yaml").string(), "missing.yaml: cannot open the file"},
      {dir.string(), ": not a regular file (a directory)"},
  };
  for (const auto& c : bad) {
    try {
      module::load_script_file(c.file);
      ADD_FAILURE() << c.file << ": no error";
    } catch (const module::ScriptError& e) {
      // Only the part of the message naming the file and the fault must match, so the directory
      // part of each path does not matter.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace module_test
