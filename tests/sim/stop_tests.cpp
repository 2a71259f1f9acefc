// Stop requests that must take effect at once whatever the firmware does: a
// stop signal ends the run (with or without a debugger, waiting for a client,
// halted or running), and a debugger's interrupt stops a running core (while
// it skips ahead to device events, and while it idles waiting for console
// input). Each run here would otherwise go on for days of virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/remote_client.h"

namespace {

using test_support::read_file;

// board-sim on a long run: the module answers the first commands, then falls
// silent, so the firmware retries for as long as the run lasts (a million
// seconds of virtual time); the console shows the first replies.
class StopRequests : public test_support::ScratchTest {
 protected:
  test_support::Process start(std::vector<std::string> args, bool gdb,
                              test_support::Input input = test_support::Input::Null) {
    std::vector<std::string> all = {"--report", file("report.json").string(), "--until", "1e6", "--max-time", "1e6"};
    all.insert(all.end(), args.begin(), args.end());
    if (gdb) all.insert(all.end(), {"--gdb", "0"});
    all.push_back(gdb ? test_support::debug_image().path : test_support::target_image().path);
    test_support::Options o;
    o.input = input;
    o.out = test_support::Output::file(file("out"));
    o.err = test_support::Output::file(file("err"));
    return test_support::Process(test_support::board_sim(all), o);
  }
  // The port the debug server announced on stderr; 0 if none within 10 s.
  int port(test_support::Process& p) {
    const std::string line = "gdb server listening on 127.0.0.1:";
    if (!p.wait_for_file_text(file("err"), line, test_support::Seconds(10))) return 0;
    std::string text;
    p.wait_until([&] { return (text = read_file(file("err"))).find('\n', text.find(line)) != std::string::npos; },
                 test_support::Seconds(10));
    return std::atoi(text.c_str() + text.find(line) + line.size());
  }
  bool underway(test_support::Process& p) {
    return p.wait_for_file_text(file("out"), "OK\r\n", test_support::Seconds(20));
  }
};

// The signal ends the run as interrupted, its outputs written, long before its
// limit (the deadline of the wait is far shorter than the run).
TEST_F(StopRequests, StopSignalEndsTheRunAtOnce) {
  if (!test_support::require_image(test_support::target_image()) ||
      !test_support::require_image(test_support::debug_image()))
    return;
  const std::string scenario = file("s.yaml").string();
  std::ofstream(scenario) << "- type: \"1\"\n- wait: {console: NEVER}\n";
  enum class Client { None, Waiting, Halted, Running };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool gdb;
    Client client;
  };
  const std::vector<std::string> module = {"--module", "silent-after:5"};
  const std::vector<Case> cases = {
      {"fast-forward on", {"--console-input", "1"}, false, Client::None},
      {"fast-forward off", {"--console-input", "1", "--no-fast-forward"}, false, Client::None},
      {"scenario", {"--scenario", scenario}, false, Client::None},
      {"gdb, no client yet", {"--console-input", "1"}, true, Client::Waiting},
      {"gdb, halted", {"--console-input", "1"}, true, Client::Halted},
      {"gdb, during continue", {"--console-input", "1"}, true, Client::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = module;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = start(args, c.gdb);
    std::optional<test_support::RemoteClient> gdb;
    if (c.gdb) {
      const int at = port(p);
      ASSERT_NE(at, 0) << read_file(file("err"));
      if (c.client != Client::Waiting) {
        gdb.emplace(at);
        ASSERT_TRUE(gdb->connected());
        gdb->send_packet("?");
        ASSERT_TRUE(gdb->wait_for("T", std::chrono::seconds(10)));
      }
      if (c.client == Client::Running) gdb->send_packet("vCont;c");
    }
    if (c.client == Client::None || c.client == Client::Running) {
      ASSERT_TRUE(underway(p)) << read_file(file("err"));
    }
    p.signal(SIGTERM);
    const auto exit = p.wait(test_support::Seconds(20));
    EXPECT_EQ(exit.status(), 128 + SIGTERM) << exit << "\n" << read_file(file("err"));
    const std::string err = read_file(file("err"));
    EXPECT_NE(err.find("run ended (interrupted by SIGTERM)"), std::string::npos) << err;
    const auto report = nlohmann::json::parse(read_file(file("report.json")));
    EXPECT_EQ(report["end"], "interrupted");
    // A client is told that the process ended by the signal.
    if (gdb) {
      EXPECT_TRUE(gdb->wait_for("X0f", std::chrono::seconds(5))) << gdb->received();
    }
  }
}

// gdb's Ctrl-C stops the core with SIGINT's stop reply while the firmware
// retries a silent module (its waits skip ahead from event to event) and
// while it idles after the dialogue with stdin, the console, still open.
TEST_F(StopRequests, DebuggerInterruptStopsTheCoreAtOnce) {
  if (!test_support::require_image(test_support::debug_image())) return;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    test_support::Input input;
    std::string shown;  // on the console before the interrupt
  };
  const std::vector<Case> cases = {
      {"retries to a silent module", {"--console-input", "1", "--module", "silent-after:5"}, test_support::Input::Null,
       "OK\r\n"},
      {"idle, console input open", {"--serve", "--server", "127.0.0.1:0"}, test_support::Input::Pipe, "%IPSEND: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.args, true, c.input);
    const int at = port(p);
    ASSERT_NE(at, 0) << read_file(file("err"));
    test_support::RemoteClient gdb(at);
    ASSERT_TRUE(gdb.connected());
    gdb.send_packet("vCont;c");
    if (c.input == test_support::Input::Pipe) p.write("1");
    ASSERT_TRUE(p.wait_for_file_text(file("out"), c.shown, test_support::Seconds(20))) << read_file(file("err"));
    gdb.send_raw("\x03");
    const auto reply = gdb.wait_for("T", std::chrono::seconds(10));
    ASSERT_TRUE(reply) << gdb.received();
    EXPECT_NE(reply->find("$T02"), std::string::npos) << *reply;
    // Halted: the session goes on, and ends the run.
    gdb.send_packet("k");
    EXPECT_EQ(p.wait(test_support::Seconds(20)).status(), 0) << read_file(file("err"));
  }
}

}  // namespace
