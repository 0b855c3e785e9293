/*
 * Runs real child processes through spawn_and_wait to check what they inherit: each writes the
 * variables or descriptors it sees to a file in a temporary directory, read back after the child
 * has exited.
 */
#include "listener/handoff_child.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using test::read_text;

TEST(HandoffChild, ChildGetsExactlyTheGivenEnvironment) {
  test::TempDir t;
  fs::path out = t.path() / "out";
  // HOME is asked for but not given, so its empty brackets in the output show that the parent's
  // variables are not merged in.
  auto status = spawn_and_wait(test::probe_bin(), {"env", test::utf8(out), "VESK_T_A", "HOME"}, {{"VESK_T_A", "yes"}});
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_text(out), "[yes][]\n");
  // An empty list inherits the parent's environment.
  ASSERT_TRUE(platform::set_env("VESK_T_B", "caf\xC3\xA9").ok());
  ASSERT_TRUE(spawn_and_wait(test::probe_bin(), {"env", test::utf8(out), "VESK_T_B"}, {}).ok());
  platform::unset_env("VESK_T_B");
  EXPECT_EQ(read_text(out), "[caf\xC3\xA9]\n");
}

TEST(HandoffChild, ChildKeepsOnlyStandardStreams) {
  if (platform::kWindows)
    GTEST_SKIP() << "Wine never lets a child inherit a socket, so a leaked handle cannot be seen here";
  test::TempDir t;
  fs::path out = t.path() / "out";
  auto leaked = platform::listen_loopback();  // a descriptor the child must not see
  ASSERT_TRUE(leaked.ok());
  std::string script = "ls /proc/self/fd | sort -n | tr '\\n' ' ' > " + out.string();
  auto status = spawn_and_wait("/bin/sh", {"-c", script}, {});
  ASSERT_TRUE(status.ok());
  // ls itself opens one more descriptor to list the directory.
  EXPECT_EQ(read_text(out).substr(0, 8), "0 1 2 3 ");
  // Had the listener leaked as descriptor 3, ls would open 4 and the list would read "0 1 2 3 4 ",
  // which passes the prefix check above.
  EXPECT_EQ(read_text(out).find("4 "), std::string::npos) << read_text(out);
}

}  // namespace
}  // namespace vesk
