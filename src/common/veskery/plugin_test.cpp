/*
 * Tests how the installed listener is found through a JSON file below the profile directory, and
 * when it becomes a handoff target. Each test builds a temporary home, writes the plugin file and
 * small files named vesk, then changes one condition and asks again. Together they fix that the
 * first install entry alone counts, that a non-empty USERPROFILE goes before HOME, that relative
 * paths yield nothing, and that the running program is not its own target.
 */
#include "common/veskery/plugin.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::TempHome;
using test::write_text;

// trov_value is pasted in as raw JSON so that tests can supply wrong shapes; the other plugin's
// entry shows that the lookup goes by key.
void write_plugins(const TempHome& h, const std::string& trov_value) {
  write_text(h.root() / ".claude" / "plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"other@x":[],"trov@plovek":)" + trov_value + "}}");
}

TEST(Plugin, FindsTheFirstInstallOnly) {
  TempHome h;
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
  fs::path one = h.root() / "one", two = h.root() / "two";
  // Only the second install has an executable, so a lookup that went on past the first entry would
  // fail the next check.
  write_text(two / "vesk", "");
  write_plugins(h, R"([{"installPath":")" + one.string() + R"("},{"installPath":")" + two.string() + R"("}])");
  EXPECT_EQ(installed_listener_exe(), std::nullopt);  // the first install has no executable
  write_text(one / "vesk", "");
  EXPECT_EQ(installed_listener_exe(), one / "vesk");
  // Well-formed JSON of the wrong shape must read as no install: an object for the list, an empty
  // list, a number for the path, a string for an entry, and null.
  for (std::string bad : {R"({"installPath":"x"})", "[]", R"([{"installPath":5}])", R"(["x"])", "null"}) {
    write_plugins(h, bad);
    EXPECT_EQ(installed_listener_exe(), std::nullopt) << bad;
  }
  write_text(h.root() / ".claude" / "plugins" / "installed_plugins.json", "{broken");
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
}

TEST(Plugin, UserProfileWinsOverHome) {
  TempHome h;
  write_text(h.root() / "p" / "vesk", "");
  write_plugins(h, R"([{"installPath":")" + (h.root() / "p").string() + R"("}])");
  // No plugin file exists there, and the result is none although HOME still leads to one: a set
  // USERPROFILE has no fallback.
  ASSERT_TRUE(platform::set_env("USERPROFILE", (h.root() / "elsewhere").string()).ok());
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
  platform::unset_env("USERPROFILE");
  EXPECT_EQ(installed_listener_exe(), h.root() / "p" / "vesk");
}

// A cloned repository brings .claude/plugins/installed_plugins.json and a
// program of its own; neither an empty or relative profile variable nor a
// relative installPath may lead the lookup into the current directory.
TEST(Plugin, NeverResolvesAgainstTheCurrentDirectory) {
  TempHome h;
  fs::path repo = h.root() / "repo";
  write_text(repo / "tools" / "vesk", "#!/bin/sh\n");
  write_text(repo / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"trov@plovek":[{"installPath":"tools"}]}})");
  // Restores the working directory even when an ASSERT returns early. Declared after h, it is
  // destroyed first, so the process has left the temporary tree by then.
  struct BackToStart {
    fs::path dir = fs::current_path();
    ~BackToStart() { fs::current_path(dir); }
  } back;
  fs::current_path(repo);
  // nullopt leaves a variable unset, while "" sets it to empty. From repo, both "." and "../repo"
  // lead back to repo, where a plugin file and a program lie ready to be found.
  struct Case {
    const char* name;
    std::optional<std::string> userprofile, home;
  } cases[] = {
      {"empty HOME", std::nullopt, ""},
      {"empty USERPROFILE and HOME", "", ""},
      {"HOME is the current directory", std::nullopt, "."},
      {"relative USERPROFILE", "../repo", std::nullopt},
      {"absolute HOME whose registry names a relative installPath", std::nullopt, repo.string()},
  };
  for (const auto& c : cases) {
    platform::unset_env("USERPROFILE");
    platform::unset_env("HOME");
    if (c.userprofile) {
      ASSERT_TRUE(platform::set_env("USERPROFILE", *c.userprofile).ok());
    }
    if (c.home) {
      ASSERT_TRUE(platform::set_env("HOME", *c.home).ok());
    }
    EXPECT_EQ(installed_listener_exe(), std::nullopt) << c.name;
    EXPECT_EQ(handoff_target(), std::nullopt) << c.name;
  }
  // An empty USERPROFILE falls through to HOME.
  write_text(h.root() / "p" / "vesk", "");
  write_plugins(h, R"([{"installPath":")" + (h.root() / "p").string() + R"("}])");
  ASSERT_TRUE(platform::set_env("USERPROFILE", "").ok());
  ASSERT_TRUE(platform::set_env("HOME", h.root().string()).ok());
  EXPECT_EQ(installed_listener_exe(), h.root() / "p" / "vesk");
}

TEST(Plugin, SameExecutableThroughLinksAndTheRunningProgram) {
  TempHome h;
  auto self = platform::running_executable();
  ASSERT_TRUE(self);
  fs::create_directories(h.root() / "inst");
  // The link gives a different path to the same file, so only canonical resolution can show that
  // they are equal.
  fs::create_symlink(*self, h.root() / "inst" / "vesk");
  EXPECT_TRUE(same_executable(h.root() / "inst" / "vesk", *self));
  EXPECT_TRUE(same_executable(h.root() / "inst" / ".." / "inst" / "vesk", *self));
  EXPECT_FALSE(same_executable(h.root() / "inst" / "missing", *self));
  write_plugins(h, R"([{"installPath":")" + (h.root() / "inst").string() + R"("}])");
  EXPECT_EQ(handoff_target(), std::nullopt);  // the installed copy is this program
  // The link must go first: writing through it would hit the running test program itself.
  fs::remove(h.root() / "inst" / "vesk");
  write_text(h.root() / "inst" / "vesk", "#!/bin/sh\n");
  EXPECT_EQ(handoff_target(), h.root() / "inst" / "vesk");
}

}  // namespace
}  // namespace vesk
