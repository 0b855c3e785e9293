/*
 * Tests the strings built for a Windows process start and a real child started through /bin/sh.
 * The string builders are plain functions and are compared unit by unit, including their NULs. The
 * child test has a shell script report its descriptors and environment to a file, which is read
 * after spawn_and_wait returns.
 */
#include "vesk/poll/handoff_child.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/net.h"
#include "test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using test::read_text;

TEST(HandoffChild, WindowsCommandLine) {
  EXPECT_EQ(build_command_line("C:\\p\\vesk.exe", {"poll", "alice", "listen", "--psyche"}),
            std::u16string(u"\"C:\\p\\vesk.exe\" \"poll\" \"alice\" \"listen\" \"--psyche\"") + u'\0');
  EXPECT_EQ(build_command_line("x", {}), std::u16string(u"\"x\"") + u'\0');
  // The two-byte letter becomes one UTF-16 unit, the stray 0xFF becomes U+FFFD and the four-byte
  // bell becomes a surrogate pair.
  EXPECT_EQ(build_command_line("caf\xC3\xA9\xFF", {"\xF0\x9F\x94\x94"}),
            std::u16string(u"\"caf\u00e9\uFFFD\" \"\U0001F514\"") + u'\0');
}

TEST(HandoffChild, WindowsEnvironmentBlock) {
  EXPECT_EQ(build_environment_block({}), std::nullopt);
  std::u16string expected = u"B=2";
  expected += u'\0';
  expected += u"A=1";
  expected += u'\0';
  expected += u"B=3";
  expected += u'\0';
  // The second NUL in a row ends the block.
  expected += u'\0';
  EXPECT_EQ(build_environment_block({{"B", "2"}, {"A", "1"}, {"B", "3"}}), expected);  // neither sorted nor merged
}

TEST(HandoffChild, ChildKeepsOnlyStandardStreamsAndGetsItsEnvironment) {
  test::TempDir t;
  fs::path out = t.path() / "out";
  auto leaked = platform::listen_loopback();  // a descriptor the child must not see
  ASSERT_TRUE(leaked.ok());
  // The descriptor list is written first and the variables appended after it; the exit code 42
  // shows that the child's own status is returned.
  std::string script = "ls /proc/self/fd | sort -n | tr '\\n' ' ' > " + out.string() +
                       "; echo \"[$VESK_T_A][$HOME]\" >> " + out.string() + "; exit 42";
  auto status = spawn_and_wait("/bin/sh", {"-c", script}, {{"VESK_T_A", "yes"}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 42);
  // ls itself opens one more descriptor to list the directory.
  EXPECT_EQ(read_text(out).substr(0, 8), "0 1 2 3 ");
  EXPECT_EQ(read_text(out).find("4 "), std::string::npos) << read_text(out);
  // HOME comes out empty because a list with entries replaces the parent's environment instead of
  // adding to it.
  EXPECT_NE(read_text(out).find("[yes][]"), std::string::npos);
  // An empty list inherits the parent's environment.
  ASSERT_TRUE(spawn_and_wait("/bin/sh", std::vector<std::string>{"-c", "echo \"$HOME\" > " + out.string()}, {}).ok());
  EXPECT_EQ(read_text(out), std::string(std::getenv("HOME")) + "\n");
}

}  // namespace
}  // namespace vesk
