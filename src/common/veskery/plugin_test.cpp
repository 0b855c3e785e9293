#include "common/veskery/plugin.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::TempHome;
using test::write_text;

void write_plugins(const TempHome& h, const std::string& trov_value) {
  write_text(h.root() / ".claude" / "plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"other@x":[],"trov@plovek":)" + trov_value + "}}");
}

TEST(Plugin, FindsTheFirstInstallOnly) {
  TempHome h;
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
  fs::path one = h.root() / "one", two = h.root() / "two";
  write_text(two / "vesk", "");
  write_plugins(h, R"([{"installPath":")" + one.string() + R"("},{"installPath":")" + two.string() + R"("}])");
  EXPECT_EQ(installed_listener_exe(), std::nullopt);  // the first install has no executable
  write_text(one / "vesk", "");
  EXPECT_EQ(installed_listener_exe(), one / "vesk");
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
  ASSERT_TRUE(platform::set_env("USERPROFILE", (h.root() / "elsewhere").string()).ok());
  EXPECT_EQ(installed_listener_exe(), std::nullopt);
  platform::unset_env("USERPROFILE");
  EXPECT_EQ(installed_listener_exe(), h.root() / "p" / "vesk");
}

TEST(Plugin, SameExecutableThroughLinksAndTheRunningProgram) {
  TempHome h;
  auto self = platform::running_executable();
  ASSERT_TRUE(self);
  fs::create_directories(h.root() / "inst");
  fs::create_symlink(*self, h.root() / "inst" / "vesk");
  EXPECT_TRUE(same_executable(h.root() / "inst" / "vesk", *self));
  EXPECT_TRUE(same_executable(h.root() / "inst" / ".." / "inst" / "vesk", *self));
  EXPECT_FALSE(same_executable(h.root() / "inst" / "missing", *self));
  write_plugins(h, R"([{"installPath":")" + (h.root() / "inst").string() + R"("}])");
  EXPECT_EQ(handoff_target(), std::nullopt);  // the installed copy is this program
  fs::remove(h.root() / "inst" / "vesk");
  write_text(h.root() / "inst" / "vesk", "#!/bin/sh\n");
  EXPECT_EQ(handoff_target(), h.root() / "inst" / "vesk");
}

}  // namespace
}  // namespace vesk
