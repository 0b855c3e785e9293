/*
 * Checks how the installed listener is found through the plugin registry, and when it is chosen
 * over the running program. Each test writes a registry and placeholder executables under a
 * temporary home, then changes the environment, the current directory or the files to steer the
 * lookup. The default arguments are used throughout, so the profile variables are read again on
 * every call.
 */
#include "storage/veskery/plugin.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::json_path;
using test::TempHome;
using test::write_text;

const std::string exe_name = platform::listener_exe_name();

// The value is pasted in as raw JSON, which lets a test give the entry a wrong type as well as a
// proper install list.
void write_plugins(const TempHome& h, const std::string& trov_value) {
  write_text(h.root() / ".claude" / "plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"other@x":[],"trov@plovek":)" + trov_value + "}}");
}

TEST(Plugin, FindsTheFirstInstallOnly) {
  TempHome h;
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
  fs::path one = h.root() / "one", two = h.root() / "two";
  write_text(two / exe_name, "");
  write_plugins(h, R"([{"installPath":")" + json_path(one) + R"("},{"installPath":")" + json_path(two) + R"("}])");
  EXPECT_EQ(installed_listener_exe(), std::nullopt);  // the first install has no executable
  write_text(one / exe_name, "");
  EXPECT_EQ(installed_listener_exe(), one / exe_name);
  // Each value stops at a different check: not an array, an empty array, a path that is not a
  // string, an entry that is not an object, and null.
  for (std::string bad : {R"({"installPath":"x"})", "[]", R"([{"installPath":5}])", R"(["x"])", "null"}) {
    write_plugins(h, bad);
    EXPECT_EQ(installed_listener_exe(), std::nullopt) << bad;
  }
  write_text(h.root() / ".claude" / "plugins" / "installed_plugins.json", "{broken");
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
}

TEST(Plugin, UserProfileWinsOverHome) {
  TempHome h;
  write_text(h.root() / "p" / exe_name, "");
  write_plugins(h, R"([{"installPath":")" + json_path(h.root() / "p") + R"("}])");
  // An absolute USERPROFILE settles the choice even though no registry lies below it; HOME is not
  // tried as a second place.
  ASSERT_TRUE(platform::set_env("USERPROFILE", test::utf8(h.root() / "elsewhere")).ok());
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
  platform::unset_env("USERPROFILE");
  EXPECT_EQ(installed_listener_exe(), h.root() / "p" / exe_name);
}

// A cloned repository brings .claude/plugins/installed_plugins.json and a
// program of its own; neither an empty or relative profile variable nor a
// relative installPath may lead the lookup into the current directory.
TEST(Plugin, NeverResolvesAgainstTheCurrentDirectory) {
  TempHome h;
  fs::path repo = h.root() / "repo";
  write_text(repo / "tools" / exe_name, "#!/bin/sh\n");
  write_text(repo / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"trov@plovek":[{"installPath":"tools"}]}})");
  // Restores the current directory even when an ASSERT leaves the test early. Being declared after
  // h, it is destroyed first, so the process has left the temporary tree before h ends.
  struct BackToStart {
    fs::path dir = fs::current_path();
    ~BackToStart() { fs::current_path(dir); }
  } back;
  fs::current_path(repo);
  // Started from repo, "." and "../repo" both lead back to the planted registry, so a lookup that
  // accepted them would find the program in tools. The last case does read that registry and must
  // refuse "tools" itself.
  struct Case {
    const char* name;
    std::optional<std::string> userprofile, home;
  } cases[] = {
      {"empty HOME", std::nullopt, ""},
      {"empty USERPROFILE and HOME", "", ""},
      {"HOME is the current directory", std::nullopt, "."},
      {"relative USERPROFILE", "../repo", std::nullopt},
      {"absolute HOME whose registry names a relative installPath", std::nullopt, test::utf8(repo)},
  };
  for (const auto& c : cases) {
    // Both are cleared so that no case inherits a value from the one before.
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
  write_text(h.root() / "p" / exe_name, "");
  write_plugins(h, R"([{"installPath":")" + json_path(h.root() / "p") + R"("}])");
  ASSERT_TRUE(platform::set_env("USERPROFILE", "").ok());
  ASSERT_TRUE(platform::set_env("HOME", test::utf8(h.root())).ok());
  EXPECT_EQ(installed_listener_exe(), h.root() / "p" / exe_name);
}

TEST(Plugin, SameExecutableThroughLinksAndTheRunningProgram) {
  TempHome h;
  auto self = platform::running_executable();
  ASSERT_TRUE(self);
  fs::path dir = self->parent_path();
  // The path goes up and back down again, so it differs as text and matches only after canonical
  // resolution.
  EXPECT_TRUE(same_executable(dir / ".." / dir.filename() / self->filename(), *self));
  fs::path inst = h.root() / "inst";
  // A missing file has no canonical form, so the answer is false rather than an error.
  EXPECT_FALSE(same_executable(inst / "missing", *self));
  write_plugins(h, R"([{"installPath":")" + json_path(inst) + R"("}])");
  write_text(inst / exe_name, "another program");
  EXPECT_EQ(handoff_target(), inst / exe_name);
  if (platform::kWindows) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  // The name must be free first, since create_symlink fails on an existing one.
  fs::remove(inst / exe_name);
  fs::create_symlink(*self, inst / exe_name);
  EXPECT_TRUE(same_executable(inst / exe_name, *self));
  EXPECT_TRUE(same_executable(inst / ".." / "inst" / exe_name, *self));
  EXPECT_EQ(handoff_target(), std::nullopt);  // the installed copy is this program
}

}  // namespace
}  // namespace vesk
