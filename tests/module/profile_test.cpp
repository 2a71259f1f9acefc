/*
 * Checks how profile texts become module profiles: each built-in name and each '+'-joined overlay
 * sets the expected fields, bad names and arguments fail with a readable message, every listed
 * profile's syntax parses, and an environment variable swaps the directory profiles are read from.
 * parse_profile returns an optional-like value and, on failure, writes its message to the string
 * it is given, if any.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "module/profile.h"
#include "tests/support/files.h"

namespace {

using device::milliseconds;

// Each case pairs a profile text with a check; the lambdas capture nothing, so they convert to the
// plain function pointer in Case and the table can stay a const array.
TEST(ParseProfile, EachNameSetsWhatItsFileSays) {
  struct Case {
    const char* text;
    void (*check)(const module::Profile&);
  };
  const Case cases[] = {
      {"default",
       [](const module::Profile& p) {
         EXPECT_EQ(p.echo, true);
         // The '||' chain passes only if every one of these fields tests false in the default
         // profile.
         EXPECT_FALSE(p.silence_after || p.replies.delay || p.replies.pause_after_bytes || p.banner ||
                      p.extra_lines || p.insert_in_middle);
         // A lower bound rather than an exact count, so the default may gain rules without failing
         // this.
         EXPECT_GE(p.commands.size(), 10u);
       }},
      {"silent", [](const module::Profile& p) { EXPECT_EQ(p.silence_after, 0u); }},
      {"silent-after:7", [](const module::Profile& p) { EXPECT_EQ(p.silence_after, 7u); }},
      {"late:250", [](const module::Profile& p) { EXPECT_EQ(p.replies.delay, milliseconds(250)); }},
      {"split",
       [](const module::Profile& p) {
         EXPECT_EQ(p.replies.pause, milliseconds(50));
         // Without an argument, split pauses 50 ms at the position kPauseInTheMiddle stands for.
         EXPECT_EQ(p.replies.pause_after_bytes, module::kPauseInTheMiddle);
       }},
      {"split:20", [](const module::Profile& p) { EXPECT_EQ(p.replies.pause, milliseconds(20)); }},
      {"banner:0", [](const module::Profile& p) { EXPECT_EQ(p.banner->at, 0u); }},
      {"banner:100",
       [](const module::Profile& p) {
         EXPECT_EQ(p.banner->at, milliseconds(100));
         EXPECT_EQ(p.banner->lines, module::Lines{"MODEM READY"});
       }},
      {"long", [](const module::Profile& p) { EXPECT_EQ(p.extra_lines->at(0).size(), 77u); }},
      {"nul", [](const module::Profile& p) { EXPECT_EQ(p.insert_in_middle, std::string(1, '\0')); }},
      {"no-echo", [](const module::Profile& p) { EXPECT_EQ(p.echo, false); }},
      // Overlays: the later wins, the default's rules are there once, after the overlay's own.
      {"no-echo+late:5+late:7",
       [](const module::Profile& p) {
         EXPECT_EQ(p.echo, false);
         EXPECT_EQ(p.replies.delay, milliseconds(7));
         EXPECT_EQ(p.name, "no-echo+late:5+late:7");
         // Equal to the default's count: the default's rules are added once, however many overlays
         // are joined.
         EXPECT_EQ(p.commands.size(), module::default_profile().commands.size());
       }},
      {"error+long",
       [](const module::Profile& p) {
         // ASSERT, not EXPECT, because the next line indexes commands[0]; that index holding ERROR
         // shows the overlay's own rule comes before the default's.
         ASSERT_EQ(p.commands.size(), module::default_profile().commands.size() + 1);
         EXPECT_EQ(p.commands[0].reply, module::Lines{"ERROR"});
         EXPECT_TRUE(p.extra_lines);
       }},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto profile = module::parse_profile(c.text, &error);
    ASSERT_TRUE(profile) << c.text << ": " << error;
    // Set after the ASSERT, whose message already names c.text, so only the checks inside c.check
    // need the trace.
    SCOPED_TRACE(c.text);
    c.check(*profile);
  }
}

TEST(ParseProfile, RejectsBadNamesAndArgumentsWithAClearMessage) {
  const struct {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"", "empty profile name"},
      {"bogus", "unknown profile 'bogus'; known profiles: default, banner:MS, error, late:MS"},
      {"../profiles/default", "unknown profile '../profiles/default'"},  // names, never paths
      {"late", "profile 'late' needs an argument: 'late:MS'"},
      {"late:", "'' is not a number of milliseconds"},
      {"late:abc", "'abc' is not a number of milliseconds"},
      {"late:-5", "'-5' is not a number of milliseconds"},
      {"late:99999999999", "(0 to 86400000)"},
      {"silent-after:x", "'x' is not a number of commands"},
      {"silent:3", "profile 'silent' takes no argument"},
      {"no-echo+", "empty profile name in 'no-echo+'"},
      {"no-echo+bogus", "unknown profile 'bogus'"},
      {"bo\ngus\x1b", "unknown profile 'bo\\x0Agus\\x1B'"},  // control bytes are not echoed raw
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(module::parse_profile(c.text, &error)) << c.text;
    // Only a part of each message is required, so its wording around that part may change.
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.text << " gave: " << error;
  }
  // Omitting the error pointer still rejects the name and writes nothing.
  EXPECT_FALSE(module::parse_profile("bogus"));  // no error sink needed
}

TEST(ParseProfile, EveryListedProfileParses) {
  for (const module::ProfileInfo& info : module::profile_list()) {
    EXPECT_TRUE(std::filesystem::exists(info.path)) << info.path;
    std::string text(info.syntax);
    // Drops an optional '[...]' part and what follows it, leaving just the part before the
    // bracket.
    if (const auto bracket = text.find('['); bracket != std::string::npos) text.erase(bracket);
    // Replaces an argument placeholder with 10, so a syntax such as "late:MS" is parsed as
    // "late:10".
    if (const auto colon = text.find(':'); colon != std::string::npos) text = text.substr(0, colon) + ":10";
    std::string error;
    EXPECT_TRUE(module::parse_profile(text, &error)) << info.syntax << ": " << error;
    EXPECT_FALSE(info.description.empty());
  }
}

// EM310_PROFILE_DIR replaces the profile directory for as long as it is set.
TEST(ProfileDir, TheEnvironmentPointsAtAnotherDirectory) {
  namespace fs = std::filesystem;
  const test_support::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  // The directory holds only this one profile, so the list below must have exactly one entry.
  std::ofstream(dir / "quiet.yaml") << "description: answers nothing\nsilence_after: 0\n";
  ::setenv("EM310_PROFILE_DIR", dir.c_str(), 1);
  const auto list = module::profile_list();
  std::string error;
  const auto quiet = module::parse_profile("quiet", &error);
  // Every result is taken while the variable is set, and the assertions come after unsetenv, so a
  // failing ASSERT cannot leave the variable set for later tests.
  const bool default_found = module::parse_profile("default").has_value();
  ::setenv("EM310_PROFILE_DIR", (dir / "missing").c_str(), 1);
  const bool missing_found = module::parse_profile("quiet", &error).has_value();
  ::unsetenv("EM310_PROFILE_DIR");

  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, (dir / "quiet.yaml").string());
  EXPECT_EQ(list[0].description, "answers nothing");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->silence_after, 0u);
  EXPECT_FALSE(default_found);  // only that directory is read
  EXPECT_FALSE(missing_found);
  EXPECT_NE(error.find("EM310_PROFILE_DIR=" + (dir / "missing").string() + ": no such directory"), std::string::npos)
      << error;
  // With the variable unset again, the built-in profiles are found once more.
  EXPECT_TRUE(module::parse_profile("default"));  // back to the built-in directory
}

}  // namespace
