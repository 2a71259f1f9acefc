// The launcher's ways for a child to end that the other tests only meet when
// something is wrong (a hang, a program that cannot start, a signal), what it
// adds to the environment, and the transcript reader on lines it must refuse.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

using test_support::Exit;
using test_support::Process;
using test_support::Seconds;

std::string text(const Exit& exit) {
  std::ostringstream out;
  out << exit;
  return out.str();
}

TEST(Process, EndsAreToldApart) {
  const struct {
    std::string name;
    std::vector<std::string> argv;
    int signal;  // sent once it runs; 0: none
    int status;
    std::string shown;
  } cases[] = {
      {"exit status", {"sleep", "0"}, 0, 0, "exit status 0"},
      {"hung", {"sleep", "30"}, 0, -1, "still running at the deadline: killed"},
      {"signal", {"sleep", "30"}, SIGTERM, 128 + SIGTERM, "killed by signal 15 (SIGTERM)"},
      {"not found", {"no-such-program-here"}, 0, -1, "could not start: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(c.argv);
    if (c.signal) p.signal(c.signal);
    const Exit exit = p.wait(Seconds(1));
    EXPECT_EQ(exit.status(), c.status);
    EXPECT_EQ(text(exit), c.shown);
    EXPECT_FALSE(p.running());  // reaped, whichever way it ended
  }
}

TEST(Process, EnvironmentAdditionsReplaceTheTestsOwn) {
  ::setenv("SUPPORT_TEST_VALUE", "the test's", 1);
  test_support::Options options;
  options.env = {"SUPPORT_TEST_VALUE=the child's", "SUPPORT_TEST_OTHER=added"};
  const auto r = test_support::run({"printenv", "SUPPORT_TEST_VALUE", "SUPPORT_TEST_OTHER"}, options);
  ::unsetenv("SUPPORT_TEST_VALUE");
  EXPECT_EQ(r.exit.status(), 0) << r.exit;
  EXPECT_EQ(r.out, "the child's\nadded\n");
}

TEST(Transcript, ReadsEventsAndRefusesAnythingElse) {
  const test_support::Transcript t(
      "# virtual time (s)  line  direction  byte\n"
      "0.001406000000  modem    firmware->peer  0x41 'A'\n"
      "0.002447666670  modem    peer->firmware  0x0D\n"
      "0.005575527792  console  firmware->peer  0x20 ' '\n");
  ASSERT_EQ(t.events().size(), 3u);
  EXPECT_EQ(t.events()[1], (test_support::TranscriptEvent{"0.002447666670", "modem", "peer->firmware", '\r'}));
  EXPECT_EQ(t.bytes("console"), " ");
  for (const char* bad : {"0.001  modem  firmware->peer\n",          // cut short
                          "0.001  modem  firmware->peer  0x4\n",     // half a byte written
                          "0.001  modem  firmware->peer  0x141\n",   // not a byte
                          "0.001  modem  firmware->peer  'A'\n"}) {  // no hex
    SCOPED_TRACE(bad);
    EXPECT_THROW(test_support::Transcript{bad}, std::runtime_error);
  }
}

}  // namespace
