/*
 * Checks the exact UTF-16 text built for a Windows process start, including terminating NULs,
 * quoting and character conversion.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

TEST(CommandLine, WindowsCommandLine) {
  EXPECT_EQ(build_command_line("C:\\p\\vesk.exe", {"poll", "alice", "listen", "--psyche"}),
            std::u16string(u"\"C:\\p\\vesk.exe\" \"poll\" \"alice\" \"listen\" \"--psyche\"") + u'\0');
  EXPECT_EQ(build_command_line("x", {}), std::u16string(u"\"x\"") + u'\0');
  // The stray byte FF becomes U+FFFD, and the character above U+FFFF becomes a surrogate pair.
  EXPECT_EQ(build_command_line("caf\xC3\xA9\xFF", {"\xF0\x9F\x94\x94"}),
            std::u16string(u"\"caf\u00e9\uFFFD\" \"\U0001F514\"") + u'\0');
  // One backslash before a quote becomes 2 * 1 + 1 = 3; one before the closing quote becomes 2.
  EXPECT_EQ(build_command_line("x", {"say \"hi\"", "a\\b", "end\\", "q\\\"x", ""}),
            std::u16string(u"\"x\" \"say \\\"hi\\\"\" \"a\\b\" \"end\\\\\" \"q\\\\\\\"x\" \"\"") + u'\0');
}

TEST(CommandLine, WindowsEnvironmentBlock) {
  EXPECT_EQ(build_environment_block({}), std::nullopt);
  std::u16string expected = u"B=2";
  expected += u'\0';
  expected += u"A=1";
  expected += u'\0';
  expected += u"B=3";
  expected += u'\0';
  expected += u'\0';
  EXPECT_EQ(build_environment_block({{"B", "2"}, {"A", "1"}, {"B", "3"}}), expected);  // neither sorted nor merged
}

}  // namespace
}  // namespace vesk::platform
