#include <string>

#include <gtest/gtest.h>

#include "module/profile.h"

namespace {

using device::milliseconds;

TEST(ParseProfile, SetsTheKnobsOfEachName) {
  struct Case {
    const char* text;
    void (*check)(const module::Profile&);
  };
  const Case cases[] = {
      {"default",
       [](const module::Profile& p) {
         EXPECT_TRUE(p.echo_at_power_up);
         EXPECT_FALSE(p.answered_commands);
         EXPECT_EQ(p.reply_delay, 0u);
         EXPECT_EQ(p.pause_inside_reply, 0u);
         EXPECT_FALSE(p.banner_at || p.refuse_after_identification || p.long_replies || p.nul_in_replies);
       }},
      {"silent", [](const module::Profile& p) { EXPECT_EQ(p.answered_commands, 0u); }},
      {"silent-after:7", [](const module::Profile& p) { EXPECT_EQ(p.answered_commands, 7u); }},
      {"late:250", [](const module::Profile& p) { EXPECT_EQ(p.reply_delay, milliseconds(250)); }},
      {"split", [](const module::Profile& p) { EXPECT_EQ(p.pause_inside_reply, milliseconds(50)); }},
      {"split:20", [](const module::Profile& p) { EXPECT_EQ(p.pause_inside_reply, milliseconds(20)); }},
      {"banner:0", [](const module::Profile& p) { EXPECT_EQ(p.banner_at, 0u); }},
      {"error", [](const module::Profile& p) { EXPECT_TRUE(p.refuse_after_identification); }},
      {"long", [](const module::Profile& p) { EXPECT_TRUE(p.long_replies); }},
      {"nul", [](const module::Profile& p) { EXPECT_TRUE(p.nul_in_replies); }},
      {"no-echo", [](const module::Profile& p) { EXPECT_FALSE(p.echo_at_power_up); }},
      {"no-echo+late:5",
       [](const module::Profile& p) {
         EXPECT_FALSE(p.echo_at_power_up);
         EXPECT_EQ(p.reply_delay, milliseconds(5));
         EXPECT_EQ(p.name, "no-echo+late:5");
       }},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto profile = module::parse_profile(c.text, &error);
    ASSERT_TRUE(profile) << c.text << ": " << error;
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
      {"bogus", "unknown profile 'bogus'; known profiles: default, silent, silent-after:N"},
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
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.text << " gave: " << error;
  }
  EXPECT_FALSE(module::parse_profile("bogus"));  // no error sink needed
}

TEST(ParseProfile, EveryListedProfileParses) {
  for (const module::ProfileInfo& info : module::profile_list()) {
    std::string text(info.syntax);
    if (const auto bracket = text.find('['); bracket != std::string::npos) text.erase(bracket);
    if (const auto colon = text.find(':'); colon != std::string::npos) text = text.substr(0, colon) + ":10";
    std::string error;
    EXPECT_TRUE(module::parse_profile(text, &error)) << info.syntax << ": " << error;
    EXPECT_FALSE(info.description.empty());
  }
}

}  // namespace
